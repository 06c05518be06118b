// Which panel the signed-in user works in. Pure rules: the first panel of a
// profile, the panel shown for a state, the panel buttons offered and the
// change a panel request makes. The profile lists come from the one shared
// module of the session service.
import { DISTRIBUTION_MANAGER_ROLES, SPECIAL_GRADING_ROLES } from "../auth/roles";

export type PanelRequest = "regular" | "especial" | "distribuicao";
export type Panel = "distribuicao" | "especial" | "correcao";

export interface PanelState {
  /** The regular grading was chosen (or is the profile's first panel). */
  regularChosen: boolean;
  /** The graders' distribution screen is shown. */
  distributionShown: boolean;
}

export interface PanelButton {
  request: PanelRequest;
  label: string;
}

const STARTS_ON_QUEUE: readonly string[] = ["Pedagogo", "Coordenador", "Coordenador de Disciplina"];

export function isSpecialGradingProfile(perfil: string | null | undefined): boolean {
  return (SPECIAL_GRADING_ROLES as readonly string[]).includes(perfil ?? "");
}

export function isDistributionManager(perfil: string | null | undefined): boolean {
  return (DISTRIBUTION_MANAGER_ROLES as readonly string[]).includes(perfil ?? "");
}

/** The state at sign-in: the queue for the profiles that start on it, else grading. */
export function initialPanelState(perfil: string | null | undefined): PanelState {
  return { regularChosen: !STARTS_ON_QUEUE.includes(perfil ?? ""), distributionShown: false };
}

export function shownPanel(perfil: string | null | undefined, state: PanelState): Panel {
  if (state.distributionShown) return "distribuicao";
  if (isSpecialGradingProfile(perfil) && !state.regularChosen) return "especial";
  return "correcao";
}

/** The panel buttons a profile sees in a panel, in order. */
export function panelButtons(perfil: string | null | undefined, state: PanelState): PanelButton[] {
  const panel = shownPanel(perfil, state);
  const buttons: PanelButton[] = [];
  if (isSpecialGradingProfile(perfil)) {
    buttons.push(
      panel === "especial"
        ? { request: "regular", label: "Abrir distribuição regular" }
        : { request: "especial", label: "Abrir correção especial" },
    );
  }
  if (isDistributionManager(perfil)) {
    buttons.push(
      panel === "distribuicao"
        ? { request: "regular", label: "Abrir correção regular" }
        : { request: "distribuicao", label: "Abrir distribuição dos corretores" },
    );
  }
  return buttons;
}

/** The state after a panel request has been carried out. */
export function applyPanelRequest(request: PanelRequest): PanelState {
  switch (request) {
    case "regular":
      return { regularChosen: true, distributionShown: false };
    case "especial":
      return { regularChosen: false, distributionShown: false };
    case "distribuicao":
      return { regularChosen: false, distributionShown: true };
  }
}
