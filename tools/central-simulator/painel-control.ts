// Test-side switches of the simulator's supervision endpoints: raise and
// revoke occurrences, change a user's supervision links.
import { SimScope, nodeRequest, originOf } from "./control";

async function post(scope: SimScope, what: string, body: unknown): Promise<any> {
  const reply = await nodeRequest(`${originOf("central")}/__control/${scope.name}/painel/${what}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  if (reply.status !== 200) throw new Error(`controle do simulador: HTTP ${reply.status} ${reply.body}`);
  return JSON.parse(reply.body);
}

export interface RaiseOccurrence {
  categoria: "zero-dois" | "discrepancia" | "zero" | "maxima";
  disciplinaId?: number;
  avaliacaoId?: number;
  envelope?: string;
  posicao?: string;
  avaliador?: string;
  mensagem?: string;
  quantidade?: number;
}

/** Raises occurrences; resolves with their ids. */
export async function raiseOccurrences(scope: SimScope, occurrence: RaiseOccurrence): Promise<string[]> {
  return (await post(scope, "ocorrencias", occurrence)).ids;
}

export async function revokeOccurrences(scope: SimScope, ids: string[]): Promise<void> {
  await post(scope, "revogar", { ids });
}

/** Changes a user's supervision links; the user's next supervision request answers 409 once. */
export async function changeSupervisionAccess(
  scope: SimScope,
  userId: string,
  change: { administrador?: boolean; gestao?: boolean; contextos?: unknown[] },
): Promise<void> {
  await post(scope, `acesso/${userId}`, change);
}

/** Signs a sample user in and returns the bearer token. */
export async function signIn(scope: SimScope, cpf: string, senha: string): Promise<string> {
  const reply = await nodeRequest(`${scope.baseUrl()}/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ cpf, senha }),
  });
  if (reply.status !== 200) throw new Error(`login: HTTP ${reply.status} ${reply.body}`);
  return JSON.parse(reply.body).token;
}
