// Consent candidates, the supervisor password check with its lock-out, and
// the hashed release record, against a station database.
import { execFileSync } from "node:child_process";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { startStation, type Station } from "../../database/test/station";
import type { DatabaseHandle, SqlOperation, SqlValue } from "../../database/types";
import {
  AnuenciaSupervisorError,
  consentCandidates,
  countsWrongPassword,
  isBlocked,
  isConsentCandidate,
  lockoutState,
  LOCKOUT_TEXT,
  PASSWORD_LOCKOUT_MS,
  setMonotonicClockForTests,
  verifySupervisorPassword,
  withPasswordAttempts,
} from "./consent";
import { identifyExam } from "./identification";
import { registerRelease, releaseCanonicalText, releaseHash, type ReleaseRecord } from "./release";
import {
  ADMIN,
  GRADER,
  insert,
  label,
  OTHER_GRADER,
  SECOND_SUPERVISOR,
  seed,
  SERVER,
  SUBJECT,
  SUPERVISOR,
  SUPERVISOR_PASSWORD,
  supervisorHash,
} from "./test/fixture";

let station: Station;
let db: DatabaseHandle;

beforeAll(async () => {
  station = await startStation();
  db = await station.layer.initDatabase();
  await seed(db);
});
afterAll(() => station?.stop());
afterEach(() => vi.restoreAllMocks());

const sql = (query: string, ...bindValues: SqlValue[]): SqlOperation => ({ query, bindValues });

async function within(ops: SqlOperation[], restore: SqlOperation[], body: () => Promise<void>) {
  await db.transaction(ops);
  try {
    await body();
  } finally {
    await db.transaction(restore);
  }
}

const ids = async (recorrecao = false) => (await consentCandidates(db, GRADER, SUBJECT, recorrecao)).map((u) => u.id);

describe("consent candidates", () => {
  it("are the bench supervisors of the subject's graders; administrators join for a re-grading", async () => {
    expect(await ids()).toEqual([SUPERVISOR]);
    expect(await ids(true)).toEqual([SUPERVISOR, ADMIN]);
  });

  it("never include the grader or the administrator representing the grader", async () => {
    await within(
      [
        sql("UPDATE sessao_usuario SET impersonated_by_usuario_id = ?", ADMIN),
        insert("corretores", {
          id: "bench-2",
          usuario_id: OTHER_GRADER,
          disciplina_id: SUBJECT,
          supervisor_id: GRADER,
        }),
      ],
      [
        sql("UPDATE sessao_usuario SET impersonated_by_usuario_id = NULL"),
        sql("DELETE FROM corretores WHERE id = 'bench-2'"),
      ],
      async () => {
        expect(await ids(true)).toEqual([SUPERVISOR]);
        expect(await isConsentCandidate(db, { corretorId: GRADER, disciplinaId: SUBJECT, supervisorId: GRADER })).toBe(
          false,
        );
      },
    );
  });

  it("come from the synchronised bench snapshot, sorted by user id, when there is one", async () => {
    const member = (usuario_id: string, perfil: string, extra: Record<string, SqlValue> = {}) =>
      insert("supervisores_banca", {
        disciplina_id: SUBJECT,
        usuario_id,
        cpf: "1",
        nome: usuario_id,
        email: "",
        perfil,
        ativo: 1,
        senha_cript: supervisorHash(),
        ...extra,
      });
    await within(
      [
        sql("UPDATE disciplinas SET supervisao_sincronizada = 1"),
        member(SECOND_SUPERVISOR, "Chefe de Banca"),
        member(SUPERVISOR, "Supervisor"),
        member(GRADER, "Supervisor"),
        member(OTHER_GRADER, "Corretor"),
        member(ADMIN, "Administrador", { ativo: 0 }),
      ],
      [sql("UPDATE disciplinas SET supervisao_sincronizada = 0"), sql("DELETE FROM supervisores_banca")],
      async () => {
        expect(await ids()).toEqual([SUPERVISOR, SECOND_SUPERVISOR]);
        expect(await ids(true)).toEqual([SUPERVISOR, SECOND_SUPERVISOR, ADMIN]);
        await db.transaction([sql("UPDATE sessao_usuario SET servidor_url = 'https://outro'")]);
        expect(await ids()).toEqual([]);
        await db.transaction([sql("UPDATE sessao_usuario SET servidor_url = ?", SERVER)]);
      },
    );
  });

  it("need an offline authorisation still running while the session is offline", async () => {
    await within(
      [
        sql("UPDATE sessao_usuario SET offline_valido = 1"),
        sql("UPDATE usuarios SET autorizacao_offline_ate = ?", "2020-01-01T00:00:00Z"),
      ],
      [sql("UPDATE sessao_usuario SET offline_valido = 0"), sql("UPDATE usuarios SET autorizacao_offline_ate = NULL")],
      async () => {
        expect(await ids()).toEqual([]);
        await db.transaction([sql("UPDATE usuarios SET autorizacao_offline_ate = ?", "2999-01-01T00:00:00Z")]);
        expect(await ids()).toEqual([SUPERVISOR]);
      },
    );
  });
});

describe("supervisor password", () => {
  const check = (senha: string) => verifySupervisorPassword(db, { corretorId: GRADER, disciplinaId: SUBJECT, senha });

  it("returns the consenting user without secrets; refuses a wrong or empty password", async () => {
    const user = await check(SUPERVISOR_PASSWORD);
    expect(user.id).toBe(SUPERVISOR);
    expect(Object.keys(user)).not.toContain("senha_hash");
    expect(JSON.stringify(user)).not.toContain("$2");
    for (const wrong of ["errada", ""]) {
      await expect(check(wrong)).rejects.toMatchObject({
        motivo: "CREDENCIAL_INVALIDA",
        message: "Senha do supervisor inválida",
      });
    }
  });

  it("refuses with the no-supervisor text when nobody may consent", async () => {
    await within(
      [sql("DELETE FROM corretores")],
      [insert("corretores", { id: "bench-1", usuario_id: GRADER, disciplina_id: SUBJECT, supervisor_id: SUPERVISOR })],
      async () => {
        await expect(check(SUPERVISOR_PASSWORD)).rejects.toMatchObject({
          motivo: "SEM_SUPERVISOR_NA_BANCA",
          message:
            "Nenhum supervisor na banca desta disciplina pode autorizar esta operação. Procure a coordenação da banca.",
        });
      },
    );
  });

  it("blocks a key for five minutes after three wrong passwords; only wrong passwords count", async () => {
    let clock = 1_000;
    const restore = setMonotonicClockForTests(() => clock);
    const lines: string[] = [];
    vi.spyOn(console, "log").mockImplementation((line: string) => void lines.push(line));
    try {
      const key = "grader|server|subject";
      const attempt = (senha: string) =>
        withPasswordAttempts(lockoutState(db, key), { operacao: "LIBERACAO", detalhe: "P1" }, countsWrongPassword, () =>
          check(senha),
        );
      await expect(attempt("a")).rejects.toBeInstanceOf(AnuenciaSupervisorError);
      await expect(attempt(SUPERVISOR_PASSWORD)).resolves.toMatchObject({ id: SUPERVISOR });
      expect(lockoutState(db, key).falhas).toBe(0);
      const unrelated = withPasswordAttempts(lockoutState(db, key), { operacao: "X" }, countsWrongPassword, () =>
        Promise.reject(new Error("disco cheio")),
      );
      await expect(unrelated).rejects.toThrow("disco cheio");
      for (const n of [1, 2, 3]) {
        await expect(attempt("errada")).rejects.toBeInstanceOf(AnuenciaSupervisorError);
        expect(lockoutState(db, key).falhas).toBe(n);
      }
      expect(isBlocked(lockoutState(db, key))).toBe(true);
      const spy = vi.fn();
      await expect(
        withPasswordAttempts(lockoutState(db, key), { operacao: "X" }, countsWrongPassword, spy),
      ).rejects.toThrow(LOCKOUT_TEXT);
      expect(spy).not.toHaveBeenCalled();
      expect(lockoutState(db, "another key").falhas).toBe(0);
      clock += PASSWORD_LOCKOUT_MS;
      expect(lockoutState(db, key)).toMatchObject({ falhas: 0, bloqueadoAte: 0 });
      const audit = lines.filter((l) => l.includes("[Auditoria:Supervisor]")).map((l) => l.replace(/^\[[^\]]*\]/, ""));
      expect(audit).toEqual([
        "[Auditoria:Supervisor] Tentativa inválida de senha de supervisor (1/3) para LIBERACAO. Contexto: P1",
        "[Auditoria:Supervisor] Autenticação de supervisor bem-sucedida para LIBERACAO. Contexto: P1",
        "[Auditoria:Supervisor] Tentativa inválida de senha de supervisor (1/3) para LIBERACAO. Contexto: P1",
        "[Auditoria:Supervisor] Tentativa inválida de senha de supervisor (2/3) para LIBERACAO. Contexto: P1",
        "[Auditoria:Supervisor] ALERTA DE SEGURANÇA: Limite de tentativas de supervisor excedido (3/3) para LIBERACAO. Operação bloqueada. Contexto: P1",
      ]);
      expect(lines.join("\n")).not.toContain("errada");
    } finally {
      restore();
    }
  });

  it("refuses a second check while one runs", async () => {
    const state = lockoutState(db, "double");
    let finish!: () => void;
    const first = withPasswordAttempts(
      state,
      { operacao: "X" },
      countsWrongPassword,
      () => new Promise<void>((r) => (finish = r)),
    );
    await expect(withPasswordAttempts(state, { operacao: "X" }, countsWrongPassword, async () => 1)).rejects.toThrow(
      "Uma verificação de senha já está em andamento.",
    );
    finish();
    await first;
  });
});

describe("release record", () => {
  async function record(id: string): Promise<ReleaseRecord> {
    return (await db.select<ReleaseRecord>("SELECT * FROM log_liberacoes_prova WHERE id = ?", [id]))[0];
  }

  it("is written with a hash of its canonical text that sha256sum agrees with", async () => {
    const identified = await identifyExam(db, GRADER, label(7));
    expect(identified.tipo).toBe("divergente");
    if (identified.tipo !== "divergente") return;
    const id = await registerRelease(db, {
      corretorId: GRADER,
      supervisorId: SUPERVISOR,
      disciplinaId: SUBJECT,
      prova: identified.prova,
      motivo: identified.motivo,
      identificacao: label(7),
    });
    const row = await record(id);
    expect(row).toMatchObject({
      corretor_id: GRADER,
      supervisor_id: SUPERVISOR,
      prova_envelope_id: null,
      id_prova_envelope: null,
      num_posicao: 7,
      motivo: "FORA_DA_DISTRIBUICAO",
      servidor_url: SERVER,
      codigo_lido: "010712340710",
    });
    expect(JSON.parse(row.identificacao_json!)).toEqual(label(7));
    expect(Object.keys(JSON.parse(row.identificacao_json!))).toEqual(Object.keys(label(7)));
    const { hash_sha256, ...fields } = row;
    const text = releaseCanonicalText(fields);
    expect(text.startsWith(`[2,"${id}","${GRADER}","${SUPERVISOR}","${SERVER}","${SUBJECT}",null,1234,7,1,`)).toBe(
      true,
    );
    expect(text).toContain("não consta neste computador");
    const external = execFileSync("sha256sum", { input: text }).toString().split(" ")[0];
    expect(hash_sha256).toBe(external);
    expect(await releaseHash({ ...fields, motivo: "OUTRO_DIA" })).not.toBe(hash_sha256);
  });

  it("carries the earlier evaluation in a re-grading release", async () => {
    await db.transaction([
      insert("avaliacoes_locais", {
        id: "av-old",
        disciplina_id: SUBJECT,
        corretor_id: GRADER,
        notas_json: "{}",
        soma_das_notas: 1,
        criado_em: "2026-01-01T00:00:00Z",
        prova_envelope_id: "pe-2",
        num_envelope: 1234,
        num_posicao: 2,
        num_avaliador: 1,
        id_prova_envelope: "P2",
        servidor_url: SERVER,
      }),
    ]);
    try {
      const identified = await identifyExam(db, GRADER, label(2));
      if (identified.tipo !== "divergente") throw new Error(identified.mensagem);
      const id = await registerRelease(db, {
        corretorId: GRADER,
        supervisorId: ADMIN,
        disciplinaId: SUBJECT,
        prova: identified.prova,
        motivo: "JA_CORRIGIDA",
        identificacao: label(2),
      });
      const row = await record(id);
      expect(JSON.parse(row.detalhes_json!)).toEqual([
        {
          codigo: "JA_CORRIGIDA",
          mensagem:
            "Prova já corrigida por você como avaliador 1. Com a liberação, a nova avaliação substituirá a anterior.",
          avaliacao_anterior_id: "av-old",
        },
      ]);
      expect(row.id_prova_envelope).toBe("P2");
      expect(row.prova_envelope_id).toBe("pe-2");
    } finally {
      await db.transaction([sql("DELETE FROM avaliacoes_locais")]);
    }
  });

  it.each([
    [{ supervisorId: "" }, "Corretor, supervisor, disciplina e motivo são obrigatórios para registrar a liberação."],
    [{ identificacao: label(6) }, "Identificação lida não corresponde à prova liberada."],
    [{ supervisorId: OTHER_GRADER }, "Disciplina ou supervisor inválido para registrar a liberação."],
    [{ motivo: "FORA_DA_DISTRIBUICAO,FORA_DA_DISTRIBUICAO" }, "Divergências inválidas."],
    [{ motivo: "INVENTADA" }, "Divergências inválidas."],
    [{ motivo: "OUTRO_DIA" }, "Divergências da prova mudaram. Identifique a prova novamente."],
  ])("refuses %j", async (change, text) => {
    const before = (await db.select<{ n: number }>("SELECT COUNT(*) AS n FROM log_liberacoes_prova"))[0].n;
    const identified = await identifyExam(db, GRADER, label(7));
    if (identified.tipo !== "divergente") throw new Error("fixture");
    await expect(
      registerRelease(db, {
        corretorId: GRADER,
        supervisorId: SUPERVISOR,
        disciplinaId: SUBJECT,
        prova: identified.prova,
        motivo: identified.motivo,
        identificacao: label(7),
        ...change,
      }),
    ).rejects.toThrow(text);
    expect((await db.select<{ n: number }>("SELECT COUNT(*) AS n FROM log_liberacoes_prova"))[0].n).toBe(before);
  });
});
