// The application shell that every screen lives in. It guarantees: notices of
// one identity are never seen under another (the list is emptied on every
// change of the identity scope); the database's failure is all the work area
// shows; a pending edit is never discarded by a panel switch or a sign-out
// without the user's consent; the grading area stays mounted while the
// supervision panel covers it.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useDatabase } from "../../database";
import { authService, useAuth } from "../../services/auth";
import { isDesktopRuntime } from "../../services/bridge/core";
import { useServerHealth } from "../../services/central/health";
import { useExternalConfig } from "../../services/config/useExternalConfig";
import {
  clearAllNotices,
  clearNoticeScope,
  dismissNotice,
  playSupervisionSound,
  postNotice,
  supervisionNoticeIds,
  useErrorNotice,
} from "../../services/notices";
import { releaseDocuments, startVaultSession } from "../../services/shell/documentHooks";
import { identityScope, supervisionConnection, vaultKey } from "../../services/shell/session";
import { useSupervisionPermission } from "../../services/shell/supervisionPermission";
import { isRestartPending, recordAppVersion, scheduleUpdateChecks, useUpdater } from "../../services/update";
import { ThemeImageWarning } from "../../services/theme/MarcaInstituicao";
import { AvisoRepresentacao } from "../login/AvisoRepresentacao";
import { TelaLogin } from "../login/TelaLogin";
import { preloadScreens } from "../lazyScreen";
import { DatabaseCriticalCard } from "./DatabaseCriticalCard";
import { FOOTER_BUTTON_CLASSES, FOOTER_CLASSES, MAIN_CLASSES, SHELL_FRAME_CLASSES } from "./frame";
import { Header } from "./Header";
import { NotificationList } from "./NotificationList";
import { TooltipLayer } from "./TooltipLayer";
import {
  Acompanhamento,
  AlertPreferencesPanel,
  DiagnosticsDrawer,
  ExportacaoEmergencia,
  GradingArea,
  IndicadorSincronizacao,
  ModalSenhaDiagnostico,
  SeletorRepresentacao,
  SIGN_IN_PRELOAD,
  screensOfProfile,
  SupervisionAlerts,
  type SupervisionTarget,
  type Technician,
} from "./slots";
import { UpdateBanners, UpdateOverlay } from "./UpdateBanners";

// What the supervision alerts use of the notification centre.
const NOTICE_CENTRE = { postNotice, dismissNotice, clearNoticeScope, supervisionNoticeIds };

export const SIGN_OUT_CONFIRMATION = "Há dados não gravados. Deseja descartá-los e sair?";

interface Target {
  sequencia: number;
  destino: SupervisionTarget;
}

/** Follows configuration reloads and passes a changed server or time-out to the session service. */
function useConfigFollower(
  baseUrlServidor: string,
  timeoutSessaoMinutos: number,
  signedIn: boolean,
  logout: () => Promise<void>,
) {
  const seen = useRef({ baseUrlServidor, timeoutSessaoMinutos });
  const signedInRef = useRef(signedIn);
  signedInRef.current = signedIn;
  useEffect(() => {
    const before = seen.current;
    if (before.baseUrlServidor === baseUrlServidor && before.timeoutSessaoMinutos === timeoutSessaoMinutos) return;
    seen.current = { baseUrlServidor, timeoutSessaoMinutos };
    if (before.baseUrlServidor !== baseUrlServidor) {
      if (signedInRef.current) {
        void (async () => {
          try {
            await logout();
            await authService.updateConfig({ baseUrlServidor, timeoutSessaoMinutos });
          } catch (failure) {
            console.error("Falha ao sincronizar alteração de ambiente:", failure);
          }
        })();
      } else {
        Promise.resolve()
          .then(() => authService.updateConfig({ baseUrlServidor, timeoutSessaoMinutos }))
          .catch((failure: unknown) => console.error("Falha ao atualizar configuração do AuthService:", failure));
      }
      return;
    }
    Promise.resolve()
      .then(() => authService.updateConfig({ timeoutSessaoMinutos }))
      .catch((failure: unknown) => console.error("Falha ao atualizar configuração do AuthService:", failure));
  }, [baseUrlServidor, timeoutSessaoMinutos, logout]);
}

export function AppShell() {
  const auth = useAuth();
  const { usuario, sessao, isOffline, isImpersonated, impersonatedBy, avisoTTL } = auth;
  const { config, result: configResult, reload: reloadConfig } = useExternalConfig();
  const database = useDatabase();
  const health = useServerHealth(config.baseUrlServidor);
  const updater = useUpdater();

  const [exportOpen, setExportOpen] = useState(false);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [drawerShown, setDrawerShown] = useState(false);
  const [accessOpen, setAccessOpen] = useState(false);
  const [technician, setTechnician] = useState<Technician | null>(null);
  const [postUpdateDismissed, setPostUpdateDismissed] = useState(false);
  const [panelOpen, setPanelOpen] = useState(false);
  const [target, setTarget] = useState<Target | null>(null);
  const [edits, setEdits] = useState({ presencial: false, online: false, fila: false });
  const [specialSaving, setSpecialSaving] = useState(false);
  const [gradingOpen, setGradingOpen] = useState(false);
  const editPending = edits.presencial || edits.online || edits.fila;

  // Shell start: the periodic update checks and the version record, inside the window only.
  useEffect(() => {
    if (!isDesktopRuntime()) return;
    const stop = scheduleUpdateChecks();
    void recordAppVersion();
    return stop;
  }, []);

  // Ctrl/Meta+Shift+E toggles the emergency export dialog.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || !event.shiftKey || (event.key !== "E" && event.key !== "e")) return;
      if (isRestartPending()) return;
      event.preventDefault();
      setExportOpen((open) => !open);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const dbFailed = database.status === "error";
  useErrorNotice("banco", dbFailed ? (database.error ?? "") : "");

  const logout = auth.logout;
  useConfigFollower(config.baseUrlServidor, config.timeoutSessaoMinutos, Boolean(usuario), logout);

  // Identity scope: any change empties the notices and closes supervision.
  const scope = identityScope(usuario?.id, sessao, config.baseUrlServidor);
  const lastScope = useRef(scope);
  useEffect(() => {
    if (lastScope.current === scope) return;
    lastScope.current = scope;
    clearAllNotices();
    setPanelOpen(false);
    setTarget(null);
  }, [scope]);

  const conexao = useMemo(
    () => supervisionConnection(usuario?.id, sessao, isOffline, config.baseUrlServidor),
    // The connection changes only with the scope's parts and the token.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [scope, sessao?.token, isOffline],
  );
  const supervisionPermitted = useSupervisionPermission(scope, conexao, usuario?.perfil, isOffline);

  // Document vault session: released and restarted whenever its key changes.
  // Releases and starts run one after another, in the order asked for, so a
  // release never cuts into a start still under way; a start whose key was
  // replaced before it ended is moot (the newer key starts its own session).
  const key = usuario ? vaultKey(sessao) : null;
  const lastKey = useRef<string | null>(null);
  const vaultTasks = useRef<Promise<void>>(Promise.resolve());
  const dbHandle = database.db;
  const queueVaultTask = useCallback((task: () => Promise<void>): Promise<void> => {
    const run = vaultTasks.current.then(task);
    vaultTasks.current = run.catch(() => undefined);
    return run;
  }, []);
  useEffect(() => {
    const before = lastKey.current;
    if (before === key) return;
    lastKey.current = key;
    const superseded = () => lastKey.current !== key;
    void queueVaultTask(async () => {
      if (before !== null) await releaseDocuments(dbHandle);
      if (key === null || superseded() || !sessao?.usuario_id || !sessao.servidor_url || !sessao.id) return;
      try {
        await startVaultSession({
          donoUsuarioId: sessao.usuario_id,
          servidorUrl: sessao.servidor_url,
          sessaoId: sessao.id,
          transitorio: isImpersonated,
        });
      } catch (failure) {
        if (!superseded()) throw failure;
      }
    }).catch((failure: unknown) => console.error("Falha ao preparar o cofre de documentos da sessão:", failure));
    // The key holds every part of the session it depends on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);

  const signOut = useCallback(() => {
    if (specialSaving) return;
    if (editPending && !window.confirm(SIGN_OUT_CONFIRMATION)) return;
    void queueVaultTask(() => releaseDocuments(dbHandle)).catch((failure: unknown) =>
      console.error("Falha ao liberar os documentos abertos:", failure),
    );
    void logout().catch((failure: unknown) => console.error("Falha ao encerrar a sessão:", failure));
  }, [specialSaving, editPending, dbHandle, logout, queueVaultTask]);

  const restartInstalling = updater.status === "installing";
  const signedIn = Boolean(usuario);
  const perfil = usuario?.perfil;

  // The code of the screens behind the sign-in loads while the page is idle:
  // the grading screens and the card's tools once the sign-in card is shown,
  // then the other screens the profile can reach once it has signed in.
  useEffect(() => {
    void preloadScreens(signedIn ? screensOfProfile(perfil) : SIGN_IN_PRELOAD);
  }, [signedIn, perfil]);
  const [fullWindow, setFullWindow] = useState(false);

  const setEdit = useCallback((which: "presencial" | "online" | "fila", value: boolean) => {
    setEdits((current) => (current[which] === value ? current : { ...current, [which]: value }));
  }, []);

  const workArea = signedIn ? (
    <>
      {(supervisionPermitted || panelOpen) && (
        <nav aria-label="Área de trabalho" className="flex gap-2">
          <button type="button" className="acao" aria-pressed={!panelOpen} onClick={() => setPanelOpen(false)}>
            Correção
          </button>
          <button type="button" className="acao" aria-pressed={panelOpen} onClick={() => setPanelOpen(true)}>
            Acompanhamento
          </button>
        </nav>
      )}
      {supervisionPermitted && <AlertPreferencesPanel />}
      <SupervisionAlerts
        escopo={scope}
        conexao={conexao}
        ativo={supervisionPermitted && !avisoTTL}
        config={config}
        aoInvalidar={() => {
          setTarget(null);
          setPanelOpen(false);
        }}
        aoAbrir={(destino) => {
          setTarget((current) => ({ sequencia: (current?.sequencia ?? 0) + 1, destino }));
          setPanelOpen(true);
        }}
        avisos={NOTICE_CENTRE}
        tocarSom={playSupervisionSound}
      />
      <GradingArea
        hidden={panelOpen}
        usuario={usuario!}
        sessao={sessao}
        isOffline={isOffline}
        impersonatedBy={impersonatedBy}
        config={config}
        db={database.db}
        online={health.status === "online"}
        editPending={editPending}
        specialSaving={specialSaving}
        gradingOpen={gradingOpen}
        onEdit={setEdit}
        onSpecialSaving={setSpecialSaving}
        onGradingOpen={setGradingOpen}
        onOnlineScreen={setFullWindow}
        onRepresent={() => setPickerOpen(true)}
        onShowArea={() => setPanelOpen(false)}
      />
      {/* after the grading area, whose panel buttons stay above both */}
      {panelOpen && (
        <Acompanhamento key={`${scope}|${target?.sequencia ?? 0}`} conexao={conexao} alvo={target?.destino ?? null} />
      )}
    </>
  ) : (
    <>
      <TelaLogin serverHealth={health.status} />
      <div className="mt-4 flex justify-center">
        <button
          type="button"
          data-testid="toggle-diagnostic-drawer"
          className="acao"
          aria-expanded={drawerShown}
          onClick={() => setDrawerShown((shown) => !shown)}
        >
          {drawerShown ? "Ocultar Painel de Diagnóstico" : "Exibir Painel de Diagnóstico"}
        </button>
      </div>
    </>
  );

  return (
    <>
      <NotificationList />
      <TooltipLayer />
      {restartInstalling && <UpdateOverlay />}
      <div
        className={
          fullWindow && signedIn && !dbFailed
            ? "theme-shell flex flex-col h-screen w-screen overflow-hidden"
            : SHELL_FRAME_CLASSES
        }
        data-testid="app-shell"
        inert={restartInstalling}
        aria-busy={restartInstalling || undefined}
      >
        <AvisoRepresentacao />
        <Header
          usuario={usuario}
          isImpersonated={isImpersonated}
          isOffline={isOffline}
          environment={configResult.environment}
          health={health}
          baseUrlServidor={config.baseUrlServidor}
          syncIndicator={
            usuario && database.db && database.status === "connected" ? (
              <IndicadorSincronizacao
                key={JSON.stringify([config.baseUrlServidor, usuario.id, sessao?.id ?? null, sessao?.versao ?? null])}
                db={database.db}
                baseUrlServidor={config.baseUrlServidor}
              />
            ) : null
          }
          onExport={() => setExportOpen(true)}
          onRepresent={() => setPickerOpen(true)}
          onSignOut={signOut}
          signOutDisabled={specialSaving}
        />
        {avisoTTL && (
          <div role="alert" data-testid="aviso-ttl" className="bg-amber-100 px-6 py-2 font-semibold text-amber-950">
            {avisoTTL}
          </div>
        )}
        <main
          className={
            fullWindow && signedIn && !dbFailed
              ? "flex min-h-0 flex-1 flex-col gap-4 overflow-hidden p-4"
              : MAIN_CLASSES
          }
        >
          <ThemeImageWarning />
          {dbFailed ? (
            <DatabaseCriticalCard error={database.error ?? ""} onRetry={() => void database.reload()} />
          ) : (
            <>
              <UpdateBanners
                state={updater}
                postUpdateDismissed={postUpdateDismissed}
                onDismissPostUpdate={() => setPostUpdateDismissed(true)}
              />
              {workArea}
              {drawerShown && (
                <DiagnosticsDrawer
                  database={database}
                  configResult={configResult}
                  reloadConfig={() => void reloadConfig()}
                  technician={technician}
                />
              )}
            </>
          )}
        </main>
        <footer className={FOOTER_CLASSES}>
          <button
            type="button"
            data-testid="btn-diagnostico-rodape"
            className={FOOTER_BUTTON_CLASSES}
            onClick={() => (drawerShown ? setDrawerShown(false) : setAccessOpen(true))}
          >
            {drawerShown ? "Ocultar Diagnóstico Técnico" : "Diagnóstico Técnico"}
          </button>
        </footer>
      </div>
      <SeletorRepresentacao isOpen={pickerOpen} onClose={() => setPickerOpen(false)} />
      <ExportacaoEmergencia
        isOpen={exportOpen}
        onClose={() => setExportOpen(false)}
        db={database.db}
        configSource={configResult.source}
      />
      <ModalSenhaDiagnostico
        isOpen={accessOpen}
        db={database.db}
        usuarioAtual={usuario}
        onSuccess={(tecnico) => {
          if (tecnico) setTechnician({ nome: tecnico.nome, cpf: tecnico.cpf });
          setDrawerShown(true);
        }}
        onClose={() => setAccessOpen(false)}
      />
    </>
  );
}

export default AppShell;
