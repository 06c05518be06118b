// The screens the shell mounts in its named places. Each is loaded from its
// own file of the build when first needed (the sign-in card needs none of
// them), and ahead of that when the page is idle: the grading screens and
// the sign-in card's tools once the card is shown, the other screens a
// profile can reach once it signs in.
import { OFFLINE_SUPERVISION_ROLES } from "../../services/auth/roles";
import {
  initialPanelState,
  isDistributionManager,
  isSpecialGradingProfile,
  shownPanel,
} from "../../services/shell/panels";
import { lazyScreen, type Preloadable } from "../lazyScreen";
import type { GradingScreenProps, InPersonScreenProps } from "../grading/CorrecaoPresencial";

export type { GradingScreenProps, InPersonScreenProps };
export type { OccurrenceTarget as SupervisionTarget } from "../../services/supervision";
export type { Technician } from "./DiagnosticsDrawer";

export interface FilaEspecialProps {
  onGravando: (gravando: boolean) => void;
  onEdicaoPendente: (pendente: boolean) => void;
}

// The grading area of a signed-in user, and the screens it shows.
export const GradingArea = lazyScreen("area-correcao", () => import("./GradingArea").then((m) => m.GradingArea), {
  label: "a área de correção",
});
export const CorrecaoPresencial = lazyScreen(
  "correcao-presencial",
  () => import("../grading/CorrecaoPresencial").then((m) => m.CorrecaoPresencial),
  { label: "a correção presencial" },
);
export const CorrecaoOnline = lazyScreen(
  "correcao-online",
  () => import("../online/CorrecaoOnline").then((m) => m.CorrecaoOnline),
  { label: "a correção online" },
);
export const FilaEspecial = lazyScreen(
  "fila-especial",
  () => import("../special-attention/FilaEspecial").then((m) => m.FilaEspecial),
  { label: "a fila de atendimento especial" },
);
export const DistribuicaoCorretores = lazyScreen(
  "distribuicao",
  () => import("../special-attention/DistribuicaoCorretores").then((m) => m.DistribuicaoCorretores),
  { label: "a distribuição dos corretores" },
);

// Supervision.
export const SupervisionAlerts = lazyScreen(
  "alertas-supervisao",
  () => import("../supervision/SupervisionAlerts").then((m) => m.SupervisionAlerts),
  { label: "os alertas de supervisão" },
);
export const AlertPreferencesPanel = lazyScreen(
  "preferencias-alertas",
  () => import("../AlertPreferencesPanel").then((m) => m.AlertPreferencesPanel),
  { label: "as preferências de alertas" },
);
export const Acompanhamento = lazyScreen(
  "acompanhamento",
  () => import("../supervision/Acompanhamento").then((m) => m.Acompanhamento),
  { label: "o acompanhamento" },
);

// The header's synchronisation indicator (it opens the synchronisation audit).
export const IndicadorSincronizacao = lazyScreen(
  "sincronizacao",
  () => import("../sync/IndicadorSincronizacao").then((m) => m.IndicadorSincronizacao),
  { label: "o indicador de sincronização", placement: "inline" },
);

// The representation picker of an administrator.
export const SeletorRepresentacao = lazyScreen(
  "representacao",
  () => import("../login/SeletorRepresentacao").then((m) => m.SeletorRepresentacao),
  { label: "a seleção de representação", placement: "dialog" },
);

// The emergency and station tools, reachable from the sign-in card too.
export const ExportacaoEmergencia = lazyScreen(
  "exportacao-emergencia",
  () => import("../emergency/ExportacaoEmergencia").then((m) => m.ExportacaoEmergencia),
  { label: "a exportação de emergência", placement: "dialog" },
);
export const ModalSenhaDiagnostico = lazyScreen(
  "acesso-diagnostico",
  () => import("../emergency/ModalSenhaDiagnostico").then((m) => m.ModalSenhaDiagnostico),
  { label: "o acesso ao diagnóstico", placement: "dialog" },
);
export const DiagnosticsDrawer = lazyScreen(
  "diagnostico",
  () => import("./DiagnosticsDrawer").then((m) => m.DiagnosticsDrawer),
  { label: "o painel de diagnóstico" },
);

/**
 * What is loaded ahead once the sign-in card is shown, in this order: the
 * screens every profile reaches first after signing in (so that no grader
 * waits for them), then the tools the sign-in card itself offers.
 */
export const SIGN_IN_PRELOAD: readonly Preloadable[] = [
  GradingArea,
  CorrecaoPresencial,
  CorrecaoOnline,
  IndicadorSincronizacao,
  DiagnosticsDrawer,
  ModalSenhaDiagnostico,
  ExportacaoEmergencia,
];

/** The screens a profile can reach after sign-in, its first panel first. */
export function screensOfProfile(perfil: string | null | undefined): Preloadable[] {
  const special = isSpecialGradingProfile(perfil);
  const startsOnQueue = shownPanel(perfil, initialPanelState(perfil)) === "especial";
  const screens: Preloadable[] = [GradingArea, IndicadorSincronizacao, SupervisionAlerts];
  if (startsOnQueue) screens.push(FilaEspecial);
  screens.push(CorrecaoPresencial, CorrecaoOnline);
  if (special && !startsOnQueue) screens.push(FilaEspecial);
  if (isDistributionManager(perfil)) screens.push(DistribuicaoCorretores);
  if (OFFLINE_SUPERVISION_ROLES.includes(perfil ?? "")) screens.push(AlertPreferencesPanel, Acompanhamento);
  if (perfil === "Administrador") screens.push(SeletorRepresentacao);
  return screens;
}
