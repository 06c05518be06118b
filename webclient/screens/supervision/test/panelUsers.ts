// The simulator's sample staff as the panel tests sign them in.
import type { SimScope } from "../../../../tools/central-simulator/control";
import { signIn } from "../../../../tools/central-simulator/painel-control";
import type { PainelConnection } from "../../../services/supervision";

export const USERS = {
  supervisor: ["12345678909", "supervisor123", "usr-102"],
  admin: ["84629013598", "admin123", "usr-107"],
  grader: ["52998224725", "corretor123", "usr-101"],
  coordinator: ["39053344705", "coordenador123", "usr-104"],
} as const;

export async function connectAs(sim: SimScope, who: keyof typeof USERS): Promise<PainelConnection> {
  const [cpf, senha, id] = USERS[who];
  return { servidor: sim.baseUrl(), token: await signIn(sim, cpf, senha), usuario: id };
}
