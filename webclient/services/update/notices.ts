// Texts of the update notices, and which banners the shell shows for a state.
import type { UpdateState } from "./UpdateManager";

export const POST_UPDATE_NOTICE = (version: string) =>
  `Aplicação atualizada com sucesso para a versão ${version}. Banco de dados e configurações preservados.`;
export const VERSION_RECORD_ERROR = "Não foi possível verificar o histórico da versão. Tente novamente.";

export const UPDATE_TEXTS = {
  installingOverlay: "Aplicando atualização. Aguarde o aplicativo reabrir.",
  postUpdateTitle: "Atualização Concluída",
  closeNotice: "Fechar notificação",
  retryVersion: "Tentar verificar versão",
  restartFailed: "A atualização foi instalada, mas o reinício falhou.",
  installFailed: "A instalação da atualização falhou.",
  retryRestart: "Tentar reiniciar novamente",
  retryInstall: "Tentar atualizar novamente",
  newVersionTitle: (version: string) => `Nova Versão Disponível (${version})`,
  downloadedAndValidated: "O pacote assinado já foi baixado e validado via Ed25519.",
  restartAndUpdate: "Reiniciar e Atualizar",
  postponed:
    "Nova atualização pronta em segundo plano. Ao concluir a avaliação desta prova, use Reiniciar e Atualizar. O aplicativo reiniciará imediatamente após aplicar a atualização.",
  releaseNotesTitle: "O que mudou nesta versão",
  releaseNotesLabel: "Notas desta versão",
} as const;

export type UpdateBanner =
  | { kind: "post-update"; title: string; text: string; closeLabel: string }
  | { kind: "version-error"; text: string; actionLabel: string }
  | { kind: "recovery"; title: string; error: string; actionLabel: string; disabled: boolean; relaunch: boolean }
  | { kind: "downloaded"; title: string; text: string; actionLabel: string }
  | { kind: "postponed"; text: string }
  | { kind: "release-notes"; title: string; label: string; notes: string };

/**
 * The update banners for a state, top to bottom. The installing overlay is
 * separate: show UPDATE_TEXTS.installingOverlay while status is "installing".
 */
export function updateBanners(state: UpdateState, postUpdateDismissed: boolean): UpdateBanner[] {
  const banners: UpdateBanner[] = [];
  if (state.postUpdateNotice && !postUpdateDismissed) {
    banners.push({
      kind: "post-update",
      title: UPDATE_TEXTS.postUpdateTitle,
      text: state.postUpdateNotice,
      closeLabel: UPDATE_TEXTS.closeNotice,
    });
  }
  if (state.versionError) {
    banners.push({ kind: "version-error", text: state.versionError, actionLabel: UPDATE_TEXTS.retryVersion });
  }
  if (state.retryAction && state.error) {
    const relaunch = state.retryAction === "relaunch";
    banners.push({
      kind: "recovery",
      title: relaunch ? UPDATE_TEXTS.restartFailed : UPDATE_TEXTS.installFailed,
      error: state.error,
      actionLabel: relaunch ? UPDATE_TEXTS.retryRestart : UPDATE_TEXTS.retryInstall,
      disabled: state.postponed,
      relaunch,
    });
  }
  if (state.status === "downloaded" && !state.postponed && state.updateInfo) {
    banners.push({
      kind: "downloaded",
      title: UPDATE_TEXTS.newVersionTitle(state.updateInfo.version),
      text: UPDATE_TEXTS.downloadedAndValidated,
      actionLabel: UPDATE_TEXTS.restartAndUpdate,
    });
  }
  if (state.status === "postponed") banners.push({ kind: "postponed", text: UPDATE_TEXTS.postponed });
  const notes = state.updateInfo?.notes;
  const offering = state.status === "downloaded" || state.status === "postponed";
  if (offering && notes && notes.trim() !== "") {
    banners.push({
      kind: "release-notes",
      title: UPDATE_TEXTS.releaseNotesTitle,
      label: UPDATE_TEXTS.releaseNotesLabel,
      notes,
    });
  }
  return banners;
}
