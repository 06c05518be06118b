// Test support: a station database as the sample central service knows it
// (Matemática, envelope 34 in person, five positions), with the staff who
// take part in special attention, signed in against a simulator scope.
import bcrypt from "bcryptjs";
import { SimScope, nodeRequest } from "../../../../tools/central-simulator/control";
import type { DatabaseHandle, SqlOperation, SqlValue } from "../../../database/types";
import { insert } from "../../grading/test/fixture";

export const EVENT = "2026";
export const CODE = "15";
export const SUBJECT = "d15";
export const ENVELOPE_ID = "env-34";

export const STAFF = {
  ana: { id: "usr-101", cpf: "52998224725", senha: "corretor123", perfil: "Corretor" },
  carlos: { id: "usr-102", cpf: "12345678909", senha: "supervisor123", perfil: "Supervisor" },
  chefe: { id: "usr-103", cpf: "98765432100", senha: "chefe123", perfil: "Chefe de Banca" },
  coord: { id: "usr-104", cpf: "39053344705", senha: "coordenador123", perfil: "Coordenador" },
  pedagoga: { id: "usr-106", cpf: "71394250517", senha: "pedagogo123", perfil: "Pedagogo" },
} as const;
export type StaffKey = keyof typeof STAFF;

const hashes = new Map<string, string>();
/** bcrypt of the password at cost 04 (the lowest the strict form accepts), made once. */
export function hashOf(password: string): string {
  let h = hashes.get(password);
  if (!h) {
    h = bcrypt.hashSync(password, 4);
    hashes.set(password, h);
  }
  return h;
}

export const FUTURE = "2099-01-01T00:00:00.000Z";
export const questionId = (server: string, n: number) => JSON.stringify([server, EVENT, CODE, String(1500 + n)]);

/** Users, subject with its five questions and synchronised bench, envelope 34 and its positions. */
export function stationRows(server: string): SqlOperation[] {
  const ops: SqlOperation[] = Object.values(STAFF).map((u) =>
    insert("usuarios", {
      id: u.id,
      cpf: u.cpf,
      nome: `Nome ${u.id}`,
      email: `${u.id}@x`,
      perfil: u.perfil,
      senha_hash: "",
      senha_cript: hashOf(u.senha),
      autorizacao_offline_ate: FUTURE,
      criado_em: "2026-01-01T00:00:00.000Z",
      servidor_url: server,
    }),
  );
  ops.push(
    insert("disciplinas", {
      id: SUBJECT,
      codigo: JSON.stringify([server, EVENT, CODE]),
      nome: "Matemática",
      total_questoes: 5,
      cod_avaliacao: 1,
      cod_disciplina: 15,
      supervisao_sincronizada: 1,
    }),
    insert("supervisores_banca", {
      disciplina_id: SUBJECT,
      usuario_id: STAFF.carlos.id,
      cpf: STAFF.carlos.cpf,
      nome: "Carlos",
      email: "c@x",
      perfil: "Supervisor",
      ativo: 1,
      senha_cript: hashOf(STAFF.carlos.senha),
      autorizacao_offline_ate: FUTURE,
    }),
    insert("envelopes", {
      id: ENVELOPE_ID,
      disciplina_id: SUBJECT,
      num_envelope: 34,
      numero: 34,
      status: "pronto",
      total_provas: 4,
      cod_evento: EVENT,
      cod_disciplina: CODE,
      dono_usuario_id: STAFF.ana.id,
      servidor_url: server,
    }),
    insert("justificativas_zero", { id: "jz-1", disciplina_id: null, motivo: "Em branco", descricao: "Em branco" }),
    insert("justificativas_evento", {
      id: "je-1",
      servidor_url: server,
      cod_evento: EVENT,
      cod_disciplina: CODE,
      justificativa_id: "jz-1",
      id_remoto: "1",
    }),
  );
  for (let n = 1; n <= 5; n++) {
    ops.push(
      insert("estruturas_questoes", {
        id: questionId(server, n),
        disciplina_id: SUBJECT,
        numero_questao: n,
        nota_maxima: 2,
        fracao_minima: 0.25,
      }),
      insert("provas_envelope", {
        id: `pe-${n}`,
        envelope_id: ENVELOPE_ID,
        num_posicao: n,
        presente: n === 4 ? 0 : 1,
        id_prova_envelope: String(700340 + n),
      }),
    );
  }
  return ops;
}

/** Signs in at the simulator scope and makes that the station's only session. */
export async function signIn(
  db: DatabaseHandle,
  sim: SimScope,
  who: StaffKey,
  extra: Record<string, SqlValue> = {},
): Promise<Record<string, unknown>> {
  const person = STAFF[who];
  const reply = await nodeRequest(`${sim.baseUrl()}/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ cpf: person.cpf, senha: person.senha }),
  });
  const token = JSON.parse(reply.body).token as string;
  const row: Record<string, SqlValue> = {
    id: `sess-${person.id}-${Date.now()}`,
    usuario_id: person.id,
    token,
    perfil: person.perfil,
    data_login: new Date().toISOString(),
    ttl_expiracao: Date.now() + 8 * 3_600_000,
    offline_valido: 0,
    servidor_url: sim.baseUrl(),
    versao: 1,
    ...extra,
  };
  await db.transaction([{ query: "DELETE FROM sessao_usuario" }, insert("sessao_usuario", row)]);
  return row;
}

/** A full grade map of the five questions. */
export const grades = (...values: number[]) => Object.fromEntries(values.map((v, i) => [String(i + 1), v]));
