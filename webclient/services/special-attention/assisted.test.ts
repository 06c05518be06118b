// The two-person check and the conclusion's refusals, through the real native
// core on a fixture database (no central service is involved).
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { failureOf, startStation, type Station } from "../../database/test/station";
import type { DatabaseHandle, SqlValue } from "../../database/types";
import { insert } from "../grading/test/fixture";
import { FUTURE, STAFF, SUBJECT, grades, hashOf, stationRows } from "./test/fixture";

const SERVER = "https://central.test/api";
let station: Station;
let db: DatabaseHandle;
let sa: typeof import("./index");
let consent: typeof import("../grading/consent");
let exam: Record<string, unknown>;

async function session(who: keyof typeof STAFF) {
  const p = STAFF[who];
  await db.transaction([
    { query: "DELETE FROM sessao_usuario" },
    insert("sessao_usuario", {
      id: `sess-${p.id}`,
      usuario_id: p.id,
      token: "tok",
      perfil: p.perfil,
      data_login: new Date().toISOString(),
      ttl_expiracao: Date.now() + 3_600_000,
      offline_valido: 0,
      servidor_url: SERVER,
      versao: 1,
    }),
  ]);
}

beforeEach(async () => {
  station = await startStation();
  db = await station.layer.initDatabase();
  sa = await import("./index");
  consent = await import("../grading/consent");
  await db.transaction([
    ...stationRows(SERVER),
    insert("atendimento_especial_provas", {
      id: "ae-1",
      servidor_url: SERVER,
      cod_evento: "2026",
      cod_disciplina: "15",
      disciplina_id: SUBJECT,
      id_prova_envelope: "700342",
      num_envelope: 34,
      num_posicao: 2,
      tipo_atendimento: "Ledor",
      questoes_json: JSON.stringify(
        [1, 2, 3, 4, 5].map((n) => ({
          id: String(1500 + n),
          disciplina_id: SUBJECT,
          numero_questao: n,
          nota_maxima: 2,
          fracao_minima: 0.25,
        })),
      ),
      documento_fixture: "",
      criado_em: "2026-12-14T10:00:00Z",
    }),
  ]);
  exam = (await db.select("SELECT * FROM atendimento_especial_provas"))[0];
});
afterEach(() => station?.stop());

interface Input {
  pedagoga: { cpf: string; senha: string };
  coordenador: { cpf: string; senha: string };
}

const good = (): Input => ({
  pedagoga: { cpf: "713.942.505-17", senha: STAFF.pedagoga.senha },
  coordenador: { cpf: STAFF.carlos.cpf, senha: STAFF.carlos.senha },
});

describe("authenticateTwoPerson", () => {
  it.each<[string, (SqlValue | string)[][], Input, string | null]>([
    ["punctuated CPFs match stored digits", [], good(), null],
    [
      "one person as both (a bench entry of the Pedagogo; CPFs differ only in punctuation)",
      [
        [
          "INSERT INTO supervisores_banca (disciplina_id, usuario_id, cpf, nome, email, perfil, ativo, senha_cript, autorizacao_offline_ate) VALUES (?, ?, ?, 'P', 'p@x', 'Supervisor', 1, ?, ?)",
          SUBJECT,
          STAFF.pedagoga.id,
          STAFF.pedagoga.cpf,
          hashOf(STAFF.pedagoga.senha),
          FUTURE,
        ],
      ],
      { pedagoga: good().pedagoga, coordenador: { cpf: STAFF.pedagoga.cpf, senha: STAFF.pedagoga.senha } },
      "As autenticações devem pertencer a pessoas distintas.",
    ],
    [
      "a PBKDF2 hash",
      [["UPDATE usuarios SET senha_cript = ? WHERE id = ?", "pbkdf2$1000$00$00", STAFF.pedagoga.id]],
      good(),
      "x",
    ],
    [
      "bcrypt cost 03",
      [
        [
          "UPDATE usuarios SET senha_cript = ? WHERE id = ?",
          hashOf(STAFF.pedagoga.senha).replace("$04$", "$03$"),
          STAFF.pedagoga.id,
        ],
      ],
      good(),
      "x",
    ],
    [
      "a cut bcrypt hash",
      [
        [
          "UPDATE usuarios SET senha_cript = ? WHERE id = ?",
          hashOf(STAFF.pedagoga.senha).slice(0, 50),
          STAFF.pedagoga.id,
        ],
      ],
      good(),
      "x",
    ],
    ["an unsynchronised bench snapshot", [["UPDATE disciplinas SET supervisao_sincronizada = 0"]], good(), "x"],
    [
      "an expired offline authorisation",
      [["UPDATE usuarios SET autorizacao_offline_ate = ? WHERE id = ?", "2020-01-01T00:00:00Z", STAFF.pedagoga.id]],
      good(),
      "x",
    ],
    [
      "a missing offline authorisation in the snapshot",
      [["UPDATE supervisores_banca SET autorizacao_offline_ate = NULL"]],
      good(),
      "x",
    ],
  ])("%s", async (_name, changes, input, expected) => {
    for (const [query, ...values] of changes) await db.execute(String(query), values as SqlValue[]);
    let runs = 0;
    const restore = sa.setPasswordCheckForTests(async (password, hash) => {
      runs++;
      const { verifyPassword } = await import("../central/passwords");
      return verifyPassword(password, hash);
    });
    try {
      if (expected === null) {
        const persons = await sa.authenticateTwoPerson(db, input, exam);
        expect([persons.pedagoga.id, persons.coordenador.id]).toEqual([STAFF.pedagoga.id, STAFF.carlos.id]);
      } else {
        const text = expected === "x" ? "Credenciais profissionais inválidas ou vencidas." : expected;
        expect(await failureOf(sa.authenticateTwoPerson(db, input, exam))).toBe(text);
      }
      // one comparison per credential, whatever the stored hash
      expect(runs).toBe(2);
    } finally {
      restore();
    }
  });

  it("blocks the server key on the third failure until the block ends", async () => {
    const wrong = { ...good(), coordenador: { cpf: STAFF.carlos.cpf, senha: "errada" } };
    let now = 1_000;
    const restore = consent.setMonotonicClockForTests(() => now);
    try {
      for (let i = 0; i < 3; i++) {
        expect(await failureOf(sa.authenticateTwoPerson(db, wrong, exam))).toBe(
          "Credenciais profissionais inválidas ou vencidas.",
        );
      }
      expect(await failureOf(sa.authenticateTwoPerson(db, good(), exam))).toBe(
        "Credenciais profissionais inválidas ou vencidas.",
      );
      now += consent.PASSWORD_LOCKOUT_MS;
      await expect(sa.authenticateTwoPerson(db, good(), exam)).resolves.toBeTruthy();
      expect(consent.lockoutState(db, `especial:${SERVER}`).falhas).toBe(0);
    } finally {
      restore();
    }
  });
});

describe("concludeSpecialGrading", () => {
  const request = (notas: Record<string, number>[], justification: string | null = null) => ({
    atendimentoId: "ae-1",
    avaliacoes: notas.map((n) => ({ notas: n, idJustificativaZero: justification })),
    parecer: "",
  });

  it("lets a Pedagogo conclude alone; a zero total then names no consenting supervisor", async () => {
    await session("pedagoga");
    const rows = await sa.concludeSpecialGrading(db, request([grades(0, 0, 0, 0, 0), grades(0, 0, 0, 0, 0)], "jz-1"));
    expect(rows.map((r) => [r.pedagoga_id, r.coordenador_id, r.supervisor_anuente_id, r.soma_das_notas])).toEqual([
      [STAFF.pedagoga.id, null, null, 0],
      [STAFF.pedagoga.id, null, null, 0],
    ]);
  });

  it.each<[string, Record<string, number>[], string | null, string]>([
    ["one evaluation", [grades(1, 1, 1, 1, 1)], null, "Duas avaliações são obrigatórias."],
    [
      "a missing grade",
      [grades(1, 1, 1, 1), grades(1, 1, 1, 1, 1)],
      null,
      "Avaliação incompleta ou com notas fora da escala.",
    ],
    [
      "a key outside the structure",
      [{ ...grades(1, 1, 1, 1, 1), 6: 0 }, grades(1, 1, 1, 1, 1)],
      null,
      "Avaliação incompleta ou com notas fora da escala.",
    ],
    [
      "a grade off the scale",
      [grades(1, 1, 1, 1, 0.3), grades(1, 1, 1, 1, 1)],
      null,
      "Avaliação incompleta ou com notas fora da escala.",
    ],
    [
      "zero without justification",
      [grades(0, 0, 0, 0, 0), grades(1, 1, 1, 1, 1)],
      null,
      "Nota zero exige justificativa válida.",
    ],
    [
      "justification on a positive total",
      [grades(1, 1, 1, 1, 1), grades(1, 1, 1, 1, 1)],
      "jz-1",
      "Justificativa de zero não se aplica a notas positivas.",
    ],
  ])("refuses %s and writes nothing", async (_name, notas, justification, message) => {
    await session("pedagoga");
    expect(await failureOf(sa.concludeSpecialGrading(db, request(notas, justification)))).toBe(message);
    expect(await db.select("SELECT id FROM avaliacoes_locais")).toEqual([]);
    expect(await db.select("SELECT status FROM atendimento_especial_provas")).toEqual([
      { status: "DESMEMBRADA_ESPECIAL" },
    ]);
  });

  it("refuses a zero total when the event lists no justification", async () => {
    await session("pedagoga");
    await db.execute("DELETE FROM justificativas_evento");
    await db.execute(
      "INSERT INTO justificativas_evento (id, servidor_url, cod_evento, cod_disciplina, justificativa_id, id_remoto) VALUES ('x', ?, '2026', '15', 'jz-1', '9')",
      ["https://other"],
    );
    expect(
      await failureOf(sa.concludeSpecialGrading(db, request([grades(0, 0, 0, 0, 0), grades(0, 0, 0, 0, 0)], "jz-1"))),
    ).toBe("Nota zero exige justificativa válida.");
  });

  it("keeps the failure count after a good check followed by a refused conclusion", async () => {
    await session("carlos");
    const state = consent.lockoutState(db, `especial:${SERVER}`);
    state.falhas = 1;
    const refused = { ...request([grades(1, 1, 1, 1)]), ...good() };
    expect(
      await failureOf(
        sa.concludeSpecialGrading(db, { ...refused, avaliacoes: [...refused.avaliacoes, ...refused.avaliacoes] }),
      ),
    ).toBe("Avaliação incompleta ou com notas fora da escala.");
    expect(state.falhas).toBe(1);
    const done = await sa.concludeSpecialGrading(db, {
      ...request([grades(1, 1, 1, 1, 1), grades(2, 1, 1, 1, 1)]),
      ...good(),
    });
    expect(done.map((r) => r.coordenador_id)).toEqual([STAFF.carlos.id, STAFF.carlos.id]);
    expect(state.falhas).toBe(0);
  });
});
