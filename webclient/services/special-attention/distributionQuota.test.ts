// The daily target the distribution shows for each grader agrees with the
// grader's own daily target on a distribution that has every kind of position
// and envelope the count must leave out.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startStation, type Station } from "../../database/test/station";
import type { DatabaseHandle, SqlOperation } from "../../database/types";
import { dailyTarget, formatLocalDate } from "../grading/DailyQuota";
import {
  ENVELOPE_ID,
  EVENT,
  GRADER,
  OTHER_GRADER,
  SERVER,
  SUBJECT,
  SUBJECT_CODE,
  SUPERVISOR,
  insert,
  seed,
  session,
  user,
} from "../grading/test/fixture";
import { loadDistribution } from "./domain";

const THIRD = "usr-203";
let station: Station;
let db: DatabaseHandle;
const today = formatLocalDate(new Date());

function envelope(id: string, numero: number, extra: Record<string, string | number | null> = {}): SqlOperation {
  return insert("envelopes", {
    id,
    disciplina_id: SUBJECT,
    num_envelope: numero,
    numero,
    status: "pronto",
    cod_evento: EVENT,
    cod_disciplina: SUBJECT_CODE,
    servidor_url: SERVER,
    ...extra,
  });
}

function positions(
  envelopeId: string,
  count: number,
  extra: (p: number) => Record<string, number | string | undefined> = () => ({}),
) {
  return Array.from({ length: count }, (_, i) =>
    insert("provas_envelope", {
      id: `${envelopeId}-${i + 1}`,
      envelope_id: envelopeId,
      num_posicao: i + 1,
      ...(extra(i + 1) as Record<string, number | string>),
    }),
  );
}

function plan(id: string, envelopeId: string, grader: string, evaluator: number, date = today): SqlOperation {
  return insert("correcoes", {
    id,
    envelope_id: envelopeId,
    usuario_id: grader,
    num_avaliador: evaluator,
    data_prevista: date,
  });
}

function special(id: string, numero: number, position: number, envelopeId: string | null): SqlOperation {
  return insert("atendimento_especial_provas", {
    id,
    servidor_url: SERVER,
    cod_evento: EVENT,
    cod_disciplina: SUBJECT_CODE,
    disciplina_id: SUBJECT,
    id_prova_envelope: `X-${id}`,
    envelope_id: envelopeId,
    num_envelope: numero,
    num_posicao: position,
    tipo_atendimento: "Ledor",
    questoes_json: "[]",
    documento_fixture: "",
    criado_em: "2026-12-14T10:00:00Z",
  });
}

beforeAll(async () => {
  station = await startStation();
  db = await station.layer.initDatabase();
  // GRADER: the fixture's envelope (positions 1-4 present, 5 absent)
  await seed(db);
  await db.transaction([
    user(THIRD, "Corretor"),
    // OTHER_GRADER: as second evaluator of the fixture's envelope, on two numbers of one more
    plan("cor-o1", ENVELOPE_ID, OTHER_GRADER, 2),
    envelope("env-2", 2),
    ...positions("env-2", 6, (p) => (p === 2 ? { estado: "DESMEMBRADA_ESPECIAL" } : p === 3 ? { presente: 0 } : {})),
    plan("cor-o2", "env-2", OTHER_GRADER, 1),
    plan("cor-o3", "env-2", OTHER_GRADER, 2),
    // THIRD: a revoked envelope, one of another server, one without a server,
    // one planned for another day (and another envelope only on that day), and
    // special-attention rows by envelope and by number
    envelope("env-3", 3, { status: "revogado" }),
    ...positions("env-3", 3),
    plan("cor-t1", "env-3", THIRD, 1),
    envelope("env-4", 4, { servidor_url: "https://outra.central/api" }),
    ...positions("env-4", 3),
    plan("cor-t2", "env-4", THIRD, 1),
    envelope("env-5", 5, { servidor_url: null }),
    ...positions("env-5", 4),
    plan("cor-t3", "env-5", THIRD, 1),
    envelope("env-6", 6),
    ...positions("env-6", 2),
    plan("cor-t4", "env-6", THIRD, 1, "2000-01-01"),
    plan("cor-t6", "env-2", THIRD, 3, "2000-01-01"),
    // ids with the packing's separators in them, and a position number that is not an integer
    envelope("env-8", 8),
    insert("provas_envelope", { id: '["env-8";1]', envelope_id: "env-8", num_posicao: 1 }),
    insert("provas_envelope", { id: "a|b", envelope_id: "env-8", num_posicao: 2 }),
    insert("provas_envelope", { id: "c", envelope_id: "env-8", num_posicao: 2.5 }),
    plan("cor-t7", "env-8", THIRD, 1, "2000-01-01"),
    envelope("env-7", 7),
    ...positions("env-7", 5),
    plan("cor-t5", "env-7", THIRD, 1),
    special("sa-1", 7, 1, "env-7"),
    special("sa-2", 7, 4, null),
    special("sa-3", 5, 4, "env-2"),
  ]);
});
afterAll(() => station?.stop());

describe("the distribution's daily targets", () => {
  it("are each grader's own daily target, for each day", async () => {
    // a manager signs in after the grader
    await db.transaction([
      session(SUPERVISOR, { perfil: "Supervisor", data_login: new Date(Date.now() + 1000).toISOString() }),
    ]);
    const shown = new Map<string, number>();
    for (const day of [today, "2000-01-01"]) {
      const groups = await loadDistribution(db, day);
      const targets = new Map<string, number>();
      for (const g of groups) targets.set(g.corretorId, g.cotaHoje);
      const own = new Map<string, number>();
      for (const g of targets.keys()) own.set(g, await dailyTarget(db, g, day));
      expect([day, Object.fromEntries(targets)]).toEqual([day, Object.fromEntries(own)]);
      if (day === today) for (const [g, n] of targets) shown.set(g, n);
    }
    const eight = (await loadDistribution(db, today)).find((g) => g.numero === 8);
    expect(eight?.provas.map((p) => [p.id, p.posicao])).toEqual([
      ['["env-8";1]:1', 1],
      ["a|b:1", 2],
      ["c:1", 2.5],
    ]);
    // the fixture is not trivial: the counts differ per grader and leave out
    // what they must (see the rows above)
    expect(Object.fromEntries(shown)).toEqual({ [GRADER]: 4, [OTHER_GRADER]: 4 + 3, [THIRD]: 4 + 3 });
  });
});
