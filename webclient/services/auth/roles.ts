// The station's profile lists: who may sign in at all, who may be represented,
// and which profiles the shell and the supervision and special-attention
// screens admit. Profiles match by exact text.

export type Perfil = (typeof ACCEPTED_PROFILES)[number];

/** The only profiles the online sign-in accepts, in this order. */
export const ACCEPTED_PROFILES = [
  "Corretor",
  "Chefe de Banca",
  "Supervisor",
  "Administrador",
  "Suporte de Informática",
  "Pedagogo",
  "Coordenador de Disciplina",
  "Coordenador",
] as const;

export const ADMINISTRATOR_PROFILE = "Administrador";

/** Profiles the central service may hand out as a represented user. */
export const REPRESENTABLE_PROFILES: readonly string[] = [
  "Corretor",
  "Chefe de Banca",
  "Supervisor",
  "Suporte de Informática",
  "Pedagogo",
];

/** May work on the special-attention queue. */
export const SPECIAL_GRADING_ROLES: readonly string[] = [
  "Pedagogo",
  "Chefe de Banca",
  "Supervisor",
  "Coordenador",
  "Coordenador de Disciplina",
];

/** May see the graders' distribution, withdraw exams and publish withdrawals. */
export const DISTRIBUTION_MANAGER_ROLES: readonly string[] = [
  "Supervisor",
  "Chefe de Banca",
  "Coordenador",
  "Coordenador de Disciplina",
  "Administrador",
];

/** Profiles offered the supervision panel while the session is offline. */
export const OFFLINE_SUPERVISION_ROLES: readonly string[] = ["Administrador", "Chefe de Banca", "Supervisor"];

export function isAcceptedProfile(perfil: unknown): perfil is Perfil {
  return typeof perfil === "string" && (ACCEPTED_PROFILES as readonly string[]).includes(perfil);
}

export function hasRole(perfil: string | null | undefined, roles: readonly string[]): boolean {
  return typeof perfil === "string" && roles.includes(perfil);
}
