// The supervision client over the real HTTP bridge (headless harness) against
// the development central service over HTTPS: status and fault mapping, the
// complete validators, occurrences with their cursor, and the pauses.
import { describe, expect, it } from "vitest";
import { stationForFile } from "../../test/harnessBridgeSuite";
import { SimScope, originOf } from "../../../tools/central-simulator/control";
import type { Rule } from "../../../tools/central-simulator/server";
import {
  changeSupervisionAccess,
  raiseOccurrences,
  revokeOccurrences,
  signIn,
} from "../../../tools/central-simulator/painel-control";
import {
  ALERTS_UNAVAILABLE_MESSAGE,
  INCOMPATIBLE_REPORT_MESSAGE,
  PainelAccessDeniedError,
  PainelError,
  PainelLinksChangedError,
  PainelPauseError,
  PainelServerError,
  PainelSessionExpiredError,
  REPORT_KEYS,
  fetchAcesso,
  fetchContextos,
  fetchDatas,
  fetchOcorrencia,
  fetchOcorrencias,
  fetchRelatorio,
  painelRequest,
  verifyOcorrencias,
  type PainelConnection,
  type ReportKey,
} from "./index";

const SUPERVISOR = { id: "usr-102", cpf: "12345678909", senha: "supervisor123" };
const ADMIN = { id: "usr-107", cpf: "84629013598", senha: "admin123" };
const COORDINATOR = { id: "usr-104", cpf: "39053344705", senha: "coordenador123" };

stationForFile();

async function session(user = SUPERVISOR, suffix = "/api"): Promise<{ sim: SimScope; conexao: PainelConnection }> {
  const sim = new SimScope();
  const token = await signIn(sim, user.cpf, user.senha);
  return { sim, conexao: { servidor: sim.baseUrl("central", suffix), token, usuario: user.id } };
}

async function failure(p: Promise<unknown>): Promise<unknown> {
  try {
    await p;
  } catch (e) {
    return e;
  }
  throw new Error("expected a failure");
}

const painelRequests = async (sim: SimScope) => (await sim.log()).filter((e) => e.route.startsWith("/painel/"));

describe("painelRequest: statuses and faults", () => {
  const cases: [string, Rule, new (...args: never[]) => PainelError, string | RegExp][] = [
    [
      "409",
      { status: 409 },
      PainelLinksChangedError,
      "Os vínculos de supervisão mudaram. Atualizando os avisos autorizados.",
    ],
    [
      "401",
      { status: 401 },
      PainelSessionExpiredError,
      "Sessão expirada. Entre novamente para consultar o acompanhamento.",
    ],
    [
      "403",
      { status: 403 },
      PainelAccessDeniedError,
      "Acesso ao acompanhamento recusado. Verifique os vínculos da sessão na central.",
    ],
    [
      "500",
      { status: 500 },
      PainelServerError,
      "A central não conseguiu concluir a consulta (HTTP 500). Avise o suporte.",
    ],
    ["503 without Retry-After", { status: 503 }, PainelPauseError, "Central indisponível. Tente atualizar a consulta."],
    ["502", { status: 502 }, PainelPauseError, "Central indisponível. Tente atualizar a consulta."],
    ["408", { status: 408 }, PainelPauseError, "Central indisponível. Tente atualizar a consulta."],
    [
      "422",
      { status: 422 },
      PainelError,
      "A central recusou os parâmetros desta consulta. Revise os filtros e a página.",
    ],
    [
      "418",
      { status: 418 },
      PainelError,
      "A central não reconheceu esta consulta (HTTP 418). Atualize o aplicativo ou avise o suporte.",
    ],
    [
      "302",
      { redirectTo: `${originOf("admissions")}/api/painel/acesso`, status: 302 },
      PainelPauseError,
      "Central indisponível. Confira a conexão e tente novamente.",
    ],
    [
      "a body that is not JSON",
      { status: 200, rawBody: "<html>ok</html>" },
      PainelPauseError,
      "Central indisponível. Confira a conexão e tente novamente.",
    ],
    [
      "a dropped connection",
      // a read on a kept connection that the server closed is sent once more on a
      // new one, so the drop must hold for both
      { dropConnection: true, times: 2 },
      PainelPauseError,
      "Central indisponível. Confira a conexão e tente novamente.",
    ],
    [
      "503 with Retry-After",
      { status: 503, headers: { "Retry-After": "30" } },
      PainelPauseError,
      /^A central pediu uma pausa nas consultas\. Tente novamente após \d{2}:\d{2}:\d{2}\.$/,
    ],
  ];
  it.each(cases)("%s", async (_name, rule, kind, message) => {
    const { sim, conexao } = await session();
    await sim.addRules({ path: "/painel/acesso", times: 1, ...rule });
    const error = await failure(fetchAcesso(conexao));
    expect(error).toBeInstanceOf(kind);
    expect(error).not.toBeInstanceOf(
      PainelAccessDeniedError === kind ? PainelSessionExpiredError : PainelAccessDeniedError,
    );
    if (typeof message === "string") expect((error as Error).message).toBe(message);
    else expect((error as Error).message).toMatch(message);
  });

  it("a 503 with Retry-After pauses the whole server; the next request fails without being sent", async () => {
    const { sim, conexao } = await session();
    await sim.addRules({ path: "/painel/acesso", times: 1, status: 503, headers: { "Retry-After": "30" } });
    const before = Date.now();
    const first = (await failure(fetchAcesso(conexao))) as PainelPauseError;
    expect(first.aguardarAte).toBeGreaterThanOrEqual(before + 30_000);
    const other = { ...conexao, usuario: "outro" };
    const second = (await failure(fetchContextos(other))) as PainelPauseError;
    expect(second).toBeInstanceOf(PainelPauseError);
    expect(second.aguardarAte).toBe(first.aguardarAte);
    expect(await painelRequests(sim)).toHaveLength(1);
  });

  it("a 429 with Retry-After 120 pauses only that user", async () => {
    const { sim, conexao } = await session();
    await sim.addRules({ path: "/painel/acesso", times: 1, status: 429, headers: { "Retry-After": "120" } });
    const before = Date.now();
    const user7 = { ...conexao, usuario: "7" };
    const error = (await failure(fetchAcesso(user7))) as PainelPauseError;
    expect(error).toBeInstanceOf(PainelPauseError);
    expect(error.aguardarAte).toBeGreaterThanOrEqual(before + 120_000);
    expect(error.message).toMatch(/^A central pediu uma pausa nas consultas\. Tente novamente após /);
    const again = (await failure(fetchContextos(user7))) as PainelPauseError;
    expect(again.aguardarAte).toBe(error.aguardarAte);
    expect(await painelRequests(sim)).toHaveLength(1);
    await expect(fetchAcesso({ ...conexao, usuario: "8" })).resolves.toMatchObject({ gestao: true });
    expect(await painelRequests(sim)).toHaveLength(2);
  });

  it("a reply slower than 12 s is a time-out; the caller's own abort is not", async () => {
    const { sim, conexao } = await session();
    await sim.addRules({ path: "/painel/acesso", times: 1, delayMs: 13_000 });
    const started = Date.now();
    const slow = (await failure(fetchAcesso(conexao))) as PainelPauseError;
    expect(slow).toBeInstanceOf(PainelPauseError);
    expect(slow.message).toBe("A central excedeu o tempo de resposta. Tente atualizar a consulta.");
    expect(Date.now() - started).toBeGreaterThanOrEqual(11_900);
    expect(Date.now() - started).toBeLessThan(13_000);

    await sim.addRules({ path: "/painel/contextos", times: 1, delayMs: 3_000 });
    const controller = new AbortController();
    setTimeout(() => controller.abort(), 200);
    const aborted = (await failure(fetchContextos(conexao, controller.signal))) as PainelPauseError;
    expect(aborted.message).toBe("Central indisponível. Confira a conexão e tente novamente.");
  }, 30_000);

  it("sends GET with the bearer to the base less trailing slashes and one /v1", async () => {
    const { sim, conexao } = await session(SUPERVISOR, "/api/v1//");
    await fetchAcesso(conexao);
    const [entry] = await painelRequests(sim);
    expect(entry.method).toBe("GET");
    expect(entry.url).toBe(`/s/${sim.name}/api/painel/acesso`);
    expect(entry.headers).toMatchObject({ authorization: `Bearer ${conexao.token}`, accept: "application/json" });
  });
});

describe("replies of the simulator pass the validators", () => {
  it("access, contexts and dates of a supervisor", async () => {
    const { conexao } = await session();
    expect(await fetchAcesso(conexao)).toMatchObject({ administrador: false, gestao: true });
    const contextos = await fetchContextos(conexao);
    expect(contextos.contextos.map((c) => [c.disciplina, c.papel])).toEqual([
      ["Matemática", "Supervisor"],
      ["Língua Portuguesa", "Supervisor"],
      ["Física", "Supervisor"],
    ]);
    const datas = await fetchDatas(conexao, { avaliacaoId: 1, disciplinaId: 515 });
    expect(datas.datas[0]).toBe(datas.hoje);
    expect(datas.datas).toHaveLength(3);
  });

  it("a context on a role that may not supervise denies the whole reply", async () => {
    const { conexao } = await session(COORDINATOR);
    expect(await fetchAcesso(conexao)).toMatchObject({ gestao: true });
    expect(await failure(fetchContextos(conexao))).toBeInstanceOf(PainelAccessDeniedError);
  });

  it("every report in both modes; geral for the administrator", async () => {
    const { conexao } = await session();
    const datas = await fetchDatas(conexao, { avaliacaoId: 1, disciplinaId: 518 });
    for (const key of REPORT_KEYS.filter((k) => k !== "geral") as ReportKey[]) {
      const filtro = key === "notas" ? { envelope: "5" } : undefined;
      for (const [modo, data] of [
        ["dia", null],
        ["historico", null],
        ["historico", datas.datas[1]],
      ] as const) {
        const page = await fetchRelatorio(conexao, key, {
          avaliacaoId: 1,
          disciplinaId: 518,
          pagina: 1,
          modo,
          data,
          filtro,
        });
        expect(page.colunas.length, `${key} ${modo}`).toBeGreaterThan(0);
        expect(page.papel).toBe("Supervisor");
      }
    }
    const admin = await session(ADMIN);
    const geral = await fetchRelatorio(admin.conexao, "geral", { avaliacaoId: 1, pagina: 1, modo: "dia" });
    expect(geral.papel).toBe("Administrador");
    expect(geral.pendenciasAnteriores?.semData.especiais).toBe(1);
  });

  it("a report keeps only the column keys, the known marks, reasons and types", async () => {
    const { conexao } = await session();
    const tempos = await fetchRelatorio(conexao, "tempos", {
      avaliacaoId: 1,
      disciplinaId: 515,
      pagina: 1,
      modo: "dia",
    });
    expect(tempos.colunas.find((c) => c.chave === "meta")).toEqual({ chave: "meta", rotulo: "Meta" });
    expect(tempos.motivos[0]).toEqual(["sem-producao"]);
    expect(tempos.motivos[6]).toBeNull();
    expect(tempos.marcas[3]).toEqual({ correcoes: "oculto" });
    expect(Object.keys(tempos.linhas[0])).toEqual(tempos.colunas.map((c) => c.chave));
    const envelopes = await fetchRelatorio(conexao, "envelopes", {
      avaliacaoId: 1,
      disciplinaId: 515,
      pagina: 3,
      modo: "historico",
    });
    expect(envelopes).toMatchObject({ totalPaginas: 3, temMais: false });
  });
});

describe("malformed replies", () => {
  const ok = { atualizadoEm: "2026-12-13T10:00:00Z" };
  const column = { chave: "a", rotulo: "A", tipo: "texto" };
  const recorte = { modo: "historico", hoje: "2026-12-13", data: null };
  const report = (extra: Record<string, unknown>) => ({
    ...ok,
    recorte,
    temMais: false,
    colunas: [column],
    linhas: [],
    ...extra,
  });
  const cases: [string, string, unknown, new (...args: never[]) => Error, string][] = [
    ["contexts: not an object", "/painel/contextos", [], PainelError, INCOMPATIBLE_REPORT_MESSAGE],
    [
      "contexts: a context without papel",
      "/painel/contextos",
      {
        ...ok,
        administrador: false,
        contextos: [{ avaliacaoId: 1, disciplinaId: 2, avaliacao: "a", evento: "e", disciplina: "d" }],
      },
      PainelError,
      INCOMPATIBLE_REPORT_MESSAGE,
    ],
    [
      "contexts: a Corretor",
      "/painel/contextos",
      {
        ...ok,
        administrador: false,
        contextos: [
          { avaliacaoId: 1, disciplinaId: 2, avaliacao: "a", evento: "e", disciplina: "d", papel: "Corretor" },
        ],
      },
      PainelAccessDeniedError,
      "Acesso ao acompanhamento recusado. Verifique os vínculos da sessão na central.",
    ],
    [
      "dates: repeated",
      "/painel/datas",
      { ...ok, hoje: "2026-12-13", datas: ["2026-12-13", "2026-12-13"] },
      PainelError,
      "A central não oferece os modos Dia e Histórico em formato compatível. Atualize a API da central.",
    ],
    [
      "dates: ascending",
      "/painel/datas",
      { ...ok, hoje: "2026-12-13", datas: ["2026-12-11", "2026-12-12"] },
      PainelError,
      "A central não oferece os modos Dia e Histórico em formato compatível. Atualize a API da central.",
    ],
    [
      "dates: hoje 2024-02-30",
      "/painel/datas",
      { ...ok, hoje: "2024-02-30", datas: [] },
      PainelError,
      "A central não oferece os modos Dia e Histórico em formato compatível. Atualize a API da central.",
    ],
    [
      "report: another mode",
      "/painel/relatorios/envelopes",
      report({ recorte: { ...recorte, modo: "dia", data: "2026-12-13" } }),
      PainelError,
      "A central não confirmou o recorte Dia/Histórico solicitado. Atualize a API da central.",
    ],
    [
      "report: a row without a column",
      "/painel/relatorios/envelopes",
      report({ linhas: [{ b: 1 }] }),
      PainelError,
      INCOMPATIBLE_REPORT_MESSAGE,
    ],
    [
      "report: a cell that is an object",
      "/painel/relatorios/envelopes",
      report({ linhas: [{ a: { x: 1 } }] }),
      PainelError,
      INCOMPATIBLE_REPORT_MESSAGE,
    ],
    [
      "report: totalPaginas 3 with temMais false on page 1",
      "/painel/relatorios/envelopes",
      report({ totalPaginas: 3 }),
      PainelError,
      INCOMPATIBLE_REPORT_MESSAGE,
    ],
    [
      "report: _marcas a list",
      "/painel/relatorios/envelopes",
      report({ linhas: [{ a: null, _marcas: ["oculto"] }] }),
      PainelError,
      INCOMPATIBLE_REPORT_MESSAGE,
    ],
    [
      "report: fases with avaliador 3",
      "/painel/relatorios/envelopes",
      report({
        fases: [
          {
            avaliador: 3,
            data: null,
            previstas: 1,
            feitas: 0,
            faltantes: 1,
            duracao: null,
            media: null,
            mediaCorretor: null,
            previsao: null,
          },
        ],
      }),
      PainelError,
      INCOMPATIBLE_REPORT_MESSAGE,
    ],
    [
      "report: pendencies in history mode",
      "/painel/relatorios/envelopes",
      report({
        pendenciasAnteriores: {
          regulares: 0,
          discrepancias: 0,
          especiais: 0,
          semData: { regulares: 0, discrepancias: 0, especiais: 0 },
        },
      }),
      PainelError,
      INCOMPATIBLE_REPORT_MESSAGE,
    ],
    [
      "report: papel Corretor",
      "/painel/relatorios/envelopes",
      report({ papel: "Corretor" }),
      PainelAccessDeniedError,
      "Acesso ao acompanhamento recusado. Verifique os vínculos da sessão na central.",
    ],
    [
      "report: producao negative",
      "/painel/relatorios/envelopes",
      report({ producao: { feitas: -1, faltantes: 0 } }),
      PainelError,
      INCOMPATIBLE_REPORT_MESSAGE,
    ],
    [
      "occurrences: items without a cursor sent",
      "/painel/ocorrencias",
      {
        cursor: "c1",
        temMais: false,
        ocorrencias: [
          {
            id: "1:zero",
            categoria: "zero",
            mensagem: "m",
            destino: {
              relatorio: "notas",
              avaliacaoId: 1,
              disciplinaId: 2,
              envelope: "5",
              posicao: "1",
              avaliador: "",
            },
          },
        ],
      },
      PainelError,
      ALERTS_UNAVAILABLE_MESSAGE,
    ],
    [
      "occurrences: an empty cursor",
      "/painel/ocorrencias",
      { cursor: "", temMais: false, ocorrencias: [] },
      PainelError,
      ALERTS_UNAVAILABLE_MESSAGE,
    ],
    [
      "occurrences: a revoked id never sent",
      "/painel/ocorrencias",
      { cursor: "c1", temMais: false, ocorrencias: [], revogados: ["9:zero"] },
      PainelError,
      ALERTS_UNAVAILABLE_MESSAGE,
    ],
    ["occurrences: 404", "/painel/ocorrencias", undefined, PainelError, ALERTS_UNAVAILABLE_MESSAGE],
  ];
  it.each(cases)("%s", async (name, route, body, kind, message) => {
    const { sim, conexao } = await session();
    await sim.addRules(
      body === undefined
        ? { path: route, status: name.includes("404") ? 404 : 426 }
        : { path: route, status: 200, body },
    );
    let call: Promise<unknown>;
    if (route === "/painel/contextos") call = fetchContextos(conexao);
    else if (route === "/painel/datas") call = fetchDatas(conexao, { avaliacaoId: 1 });
    else if (route === "/painel/ocorrencias") call = fetchOcorrencias(conexao, null);
    else
      call = fetchRelatorio(conexao, "envelopes", { avaliacaoId: 1, disciplinaId: 515, pagina: 1, modo: "historico" });
    const error = await failure(call);
    expect(error).toBeInstanceOf(kind);
    expect((error as Error).message).toBe(message);
  });

  it("an occurrence item with a wrong target report or envelope is refused", async () => {
    const { sim, conexao } = await session();
    const item = {
      id: "3:discrepancia",
      categoria: "discrepancia",
      mensagem: "m",
      destino: { relatorio: "notas", avaliacaoId: 1, disciplinaId: 518, envelope: "5", posicao: "1", avaliador: "3" },
    };
    await sim.addRules({ path: "/painel/ocorrencias/*", status: 200, body: item, times: 1 });
    await sim.addRules({
      path: "/painel/ocorrencias/*",
      status: 200,
      body: { ...item, destino: { ...item.destino, relatorio: "discrepancias", envelope: "05" } },
      times: 1,
    });
    for (let i = 0; i < 2; i++)
      expect(((await failure(fetchOcorrencia(conexao, "3:discrepancia"))) as Error).message).toBe(
        ALERTS_UNAVAILABLE_MESSAGE,
      );
    expect(((await failure(fetchOcorrencia(conexao, "três"))) as Error).message).toBe(ALERTS_UNAVAILABLE_MESSAGE);
    expect(await painelRequests(sim)).toHaveLength(2);
  });
});

describe("occurrences", () => {
  it("a first page obtains only a cursor; later pages carry new occurrences, revocations and verification", async () => {
    const { sim, conexao } = await session();
    const first = await fetchOcorrencias(conexao, null);
    expect(first.ocorrencias).toEqual([]);
    const [id] = await raiseOccurrences(sim, {
      categoria: "discrepancia",
      disciplinaId: 518,
      envelope: "5",
      posicao: "1",
      avaliador: "3",
    });
    const second = await fetchOcorrencias(conexao, first.cursor);
    expect(second.ocorrencias).toEqual([
      expect.objectContaining({
        id,
        categoria: "discrepancia",
        destino: expect.objectContaining({ relatorio: "discrepancias", envelope: "5", posicao: "1", avaliador: "3" }),
      }),
    ]);
    expect((await fetchOcorrencia(conexao, id)).id).toBe(id);
    await revokeOccurrences(sim, [id]);
    const third = await fetchOcorrencias(conexao, second.cursor, null, [id]);
    expect(third.revogados).toEqual([id]);
    expect(await verifyOcorrencias(conexao, [id])).toEqual([id]);
    const log = await painelRequests(sim);
    expect(log.map((e) => e.url.replace(`/s/${sim.name}/api`, ""))).toContain(
      `/painel/ocorrencias?cursor=${encodeURIComponent(second.cursor)}&ativos%5B%5D=${encodeURIComponent(id)}`,
    );
    const before = log.length;
    expect(await verifyOcorrencias(conexao, [])).toEqual([]);
    expect(await painelRequests(sim)).toHaveLength(before);
  });

  it("a change of links answers 409 once", async () => {
    const { sim, conexao } = await session();
    await changeSupervisionAccess(sim, SUPERVISOR.id, { gestao: true });
    expect(await failure(fetchOcorrencias(conexao, null))).toBeInstanceOf(PainelLinksChangedError);
    await expect(fetchOcorrencias(conexao, null)).resolves.toMatchObject({ ocorrencias: [] });
  });

  it("404 on a single occurrence stays a plain PainelError carrying its status", async () => {
    const { conexao } = await session();
    const error = (await failure(fetchOcorrencia(conexao, "77:zero"))) as PainelError;
    expect(error.status).toBe(404);
    expect(error.message).toBe(
      "A central não reconheceu esta consulta (HTTP 404). Atualize o aplicativo ou avise o suporte.",
    );
  });

  it("painelRequest resolves with the parsed JSON", async () => {
    const { conexao } = await session();
    await expect(painelRequest(conexao, "acesso")).resolves.toMatchObject({ gestao: true });
  });
});
