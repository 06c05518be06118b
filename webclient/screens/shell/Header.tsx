// The shell's header: brand and title, the signed-in user, synchronisation,
// environment, the central service's health and the header actions.
import type { ReactNode } from "react";
import type { HealthState } from "../../services/central/health";
import type { PublicUser } from "../../services/central/ids";
import type { Environment } from "../../services/config/ExternalConfig";
import { MarcaInstituicao } from "../../services/theme/MarcaInstituicao";
import { IconDrive, IconWifiOff } from "./icons";

export const APP_TITLE = "Sistema de Correção Orvane";
export const APP_VERSION = __APP_VERSION__;

const ENVIRONMENT_COLOURS: Record<string, string> = {
  Homologação: "bg-amber-200 text-amber-950",
  Override: "bg-blue-200 text-blue-950",
  Desenvolvimento: "bg-purple-200 text-purple-950",
};

/** The health badge's tooltip for a state of the poll. */
export function healthTooltip(health: Pick<HealthState, "status" | "latencyMs">, address: string): string {
  if (health.status === "online") {
    const latency = typeof health.latencyMs === "number" ? `${health.latencyMs}ms` : "OK";
    return `Servidor Central ORVANE ativo (${latency}) em ${address}`;
  }
  return `Servidor Central ORVANE inacessível em ${address}. Operando offline.`;
}

const HEALTH_LABEL = { online: "online", offline: "offline", checking: "verificando" } as const;

function HealthBadge({ health, address }: { health: HealthState; address: string }) {
  const colour =
    health.status === "online"
      ? "bg-green-200 text-green-950"
      : health.status === "offline"
        ? "bg-red-200 text-red-950"
        : "bg-slate-200 text-slate-900";
  return (
    <span
      data-testid="status-servidor"
      title={healthTooltip(health, address)}
      className={`inline-flex items-center gap-1 whitespace-nowrap rounded-full px-2 py-0.5 text-xs font-semibold ${colour}`}
    >
      <span aria-hidden="true" className="inline-block h-2 w-2 rounded-full bg-current" />
      {HEALTH_LABEL[health.status]}
    </span>
  );
}

function HeaderButton({
  children,
  title,
  onClick,
  disabled,
  label,
}: {
  children: ReactNode;
  title: string;
  onClick: () => void;
  disabled?: boolean;
  label?: string;
}) {
  return (
    <button
      type="button"
      title={title}
      aria-label={label}
      disabled={disabled}
      onClick={onClick}
      className="inline-flex min-h-[2.25rem] items-center gap-1 whitespace-nowrap rounded-md border border-current px-2 py-1 text-sm font-semibold hover:bg-white/10"
    >
      {children}
    </button>
  );
}

export interface HeaderProps {
  usuario: PublicUser | null;
  isImpersonated: boolean;
  isOffline: boolean;
  environment: Environment;
  health: HealthState;
  baseUrlServidor: string;
  syncIndicator: ReactNode;
  onExport: () => void;
  onRepresent: () => void;
  onSignOut: () => void;
  signOutDisabled: boolean;
}

/**
 * The header's frame; the page's start screen draws the same before the shell
 * is there. Its least height is that of the two badges stacked, so that the
 * header keeps one height from the start screen on, whichever badges show.
 */
export const HEADER_CLASSES = "theme-header flex min-h-[4.25rem] flex-nowrap items-center gap-x-3 px-5 py-3 shadow";

/** The brand mark, the institution, the title and the version. */
export function HeaderBrand() {
  return (
    <div className="flex shrink-0 items-center gap-3">
      <MarcaInstituicao role="cabecalho" />
      <div>
        <p className="text-xs font-semibold uppercase tracking-wider opacity-80 [font-variant:small-caps]">
          Universidade de Orvane
        </p>
        <h1 className="flex items-center gap-2 whitespace-nowrap text-lg font-bold leading-tight">
          {APP_TITLE}
          <span
            title="Versão do aplicativo"
            data-testid="app-version"
            className="rounded bg-white/15 px-1.5 py-0.5 text-xs font-semibold"
          >
            v{APP_VERSION}
          </span>
        </h1>
      </div>
    </div>
  );
}

export function Header(props: HeaderProps) {
  const { usuario } = props;
  return (
    <header data-topo-avisos="" className={HEADER_CLASSES}>
      <HeaderBrand />
      {usuario ? (
        <div className="flex min-w-0 flex-1 justify-center">
          {/* Two fixed lines, whatever the name and the tags: the header keeps one
              height for every user, online or offline. */}
          <div
            data-testid="pilula-usuario"
            title={usuario.nome}
            className="flex min-w-0 max-w-full items-center gap-2 rounded-2xl bg-white/10 px-3 py-1 text-sm leading-tight"
          >
            <span aria-hidden="true" className="inline-block h-2.5 w-2.5 shrink-0 rounded-full bg-green-500" />
            <span className="flex min-w-0 flex-col">
              <span data-testid="nome-usuario" className="truncate font-semibold">
                {usuario.nome}
              </span>
              <span className="flex items-center gap-2 whitespace-nowrap">
                <span className="opacity-80">{usuario.perfil}</span>
                {props.isImpersonated && (
                  <span className="rounded bg-amber-300 px-1.5 text-xs font-semibold text-amber-950">
                    Sob Representação
                  </span>
                )}
                {props.isOffline && (
                  <span className="inline-flex items-center gap-1 rounded bg-slate-200 px-1.5 text-xs font-semibold text-slate-900">
                    <IconWifiOff className="h-3.5 w-3.5" />
                    Offline
                  </span>
                )}
              </span>
            </span>
          </div>
        </div>
      ) : (
        <div className="flex-1" />
      )}
      {props.syncIndicator}
      <div className="ml-auto flex shrink-0 flex-nowrap items-center gap-1.5">
        {/* the two badges one above the other: the width goes to the user's name */}
        <div className="flex flex-col items-end gap-1">
          {props.environment !== "Produção" && (
            <span
              data-testid="ambiente"
              className={`whitespace-nowrap rounded px-2 py-0.5 text-xs font-semibold ${ENVIRONMENT_COLOURS[props.environment] ?? "bg-slate-200 text-slate-900"}`}
            >
              Ambiente: {props.environment}
            </span>
          )}
          <HealthBadge health={props.health} address={props.baseUrlServidor} />
        </div>
        <HeaderButton
          title="Recuperação de Desastre e Exportação SQLite (Ctrl+Shift+E)"
          label="LiveUSB"
          onClick={props.onExport}
        >
          <IconDrive />
          <span className="hidden xl:inline">LiveUSB</span>
        </HeaderButton>
        {usuario?.perfil === "Administrador" && (
          <HeaderButton title="Representar usuário avaliador" onClick={props.onRepresent}>
            Representar
          </HeaderButton>
        )}
        {usuario && (
          <HeaderButton title="Encerrar sessão" onClick={props.onSignOut} disabled={props.signOutDisabled}>
            Sair
          </HeaderButton>
        )}
      </div>
    </header>
  );
}
