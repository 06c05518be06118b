// Supervision endpoints of the development central service (/painel/...):
// access, contexts, the dates catalogue, the ten reports and the occurrence
// feed with its cursor, revocations and verification, plus the control
// switches that raise and revoke occurrences and change a user's supervision
// links. State lives beside the scope's other state and goes with it on reset.

import type { ServerResponse } from "node:http";
import type { SampleUser } from "./data";

type Json = Record<string, unknown>;

export interface PainelContexto {
  avaliacaoId: number;
  disciplinaId: number;
  avaliacao: string;
  evento: string;
  disciplina: string;
  papel: string;
}

interface SimOccurrence {
  seq: number;
  id: string;
  categoria: string;
  mensagem: string;
  destino: Json;
  revogada: boolean;
}

interface AccessOverride {
  administrador?: boolean;
  gestao?: boolean;
  contextos?: PainelContexto[];
}

interface PainelState {
  occurrences: SimOccurrence[];
  seq: number;
  linksChanged: Set<string>;
  overrides: Map<string, AccessOverride>;
}

const states = new WeakMap<object, PainelState>();

function stateOf(scope: object): PainelState {
  let s = states.get(scope);
  if (!s) {
    s = { occurrences: [], seq: 0, linksChanged: new Set(), overrides: new Map() };
    states.set(scope, s);
  }
  return s;
}

export const EVALUATION = { avaliacaoId: 1, avaliacao: "Vestibular 2026", evento: "Prova Discursiva" };
export const REAPPLICATION = { avaliacaoId: 2, avaliacao: "Reaplicação 2026", evento: "Prova Discursiva" };
export const PAINEL_SUBJECTS = [
  { disciplinaId: 515, disciplina: "Matemática", codigo: "15", envelope: 34, posicoes: 5, presencial: true },
  { disciplinaId: 512, disciplina: "Língua Portuguesa", codigo: "12", envelope: 8, posicoes: 3, presencial: false },
  { disciplinaId: 518, disciplina: "Física", codigo: "18", envelope: 5, posicoes: 2, presencial: false },
];

const CATEGORY_REPORT: Record<string, string> = {
  "zero-dois": "zero-dois",
  discrepancia: "discrepancias",
  zero: "notas",
  maxima: "notas",
};

function contextsOf(user: SampleUser): { administrador: boolean; gestao: boolean; contextos: PainelContexto[] } {
  const linked = (papel: string, evaluation = EVALUATION) =>
    PAINEL_SUBJECTS.map((s) => ({
      avaliacaoId: evaluation.avaliacaoId,
      disciplinaId: s.disciplinaId,
      avaliacao: evaluation.avaliacao,
      evento: evaluation.evento,
      disciplina: s.disciplina,
      papel,
    }));
  switch (user.id) {
    case "usr-102":
      return { administrador: false, gestao: true, contextos: linked("Supervisor") };
    case "usr-103":
      return { administrador: false, gestao: true, contextos: linked("Chefe de Banca") };
    case "usr-107":
      return {
        administrador: true,
        gestao: true,
        contextos: [...linked("Administrador"), linked("Administrador", REAPPLICATION)[0]],
      };
    // a coordinator the central lists for management, on a role that may not supervise
    case "usr-104":
      return { administrador: false, gestao: true, contextos: linked("Coordenador").slice(0, 1) };
    default:
      return { administrador: false, gestao: false, contextos: [] };
  }
}

function accessOf(state: PainelState, user: SampleUser) {
  const base = contextsOf(user);
  const o = state.overrides.get(user.id) ?? {};
  return {
    administrador: o.administrador ?? base.administrador,
    gestao: o.gestao ?? base.gestao,
    contextos: o.contextos ?? base.contextos,
  };
}

/** The central's calendar day (Brasília, UTC-3) at `now`. */
export function centralDay(now: number): string {
  return new Date(now - 3 * 3600_000).toISOString().slice(0, 10);
}

function dayBefore(day: string, n: number): string {
  return new Date(Date.parse(`${day}T00:00:00Z`) - n * 86_400_000).toISOString().slice(0, 10);
}

function catalogue(now: number): string[] {
  const hoje = centralDay(now);
  return [hoje, dayBefore(hoje, 1), dayBefore(hoje, 2)];
}

function send(res: ServerResponse, status: number, body: unknown) {
  res.statusCode = status;
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.end(JSON.stringify(body));
}

function row(values: Json, extra: { marcas?: Json; motivos?: string[] } = {}): Json {
  const r: Json = { ...values };
  if (extra.marcas) r._marcas = extra.marcas;
  if (extra.motivos) r._motivos = extra.motivos;
  return r;
}

interface Query {
  key: string;
  avaliacaoId: number;
  disciplinaId?: number;
  modo?: string;
  data: string | null;
  pagina: number;
  filtro: { envelope?: string; posicao?: string; avaliador?: string };
  hoje: string;
  now: number;
}

interface Built {
  colunas: Json[];
  linhas: Json[];
  extra?: Json;
  pageSize?: number;
  paged?: boolean;
}

const at = (day: string, time: string) => `${day} ${time}`;

function subjectsFor(q: Query) {
  const list = q.avaliacaoId === REAPPLICATION.avaliacaoId ? PAINEL_SUBJECTS.slice(0, 1) : PAINEL_SUBJECTS;
  return q.disciplinaId === undefined ? list : list.filter((s) => s.disciplinaId === q.disciplinaId);
}

function matchesFilter(q: Query, envelope: string, posicao: string, avaliador: string) {
  const f = q.filtro;
  return (
    (!f.envelope || Number(f.envelope) === Number(envelope)) &&
    (!f.posicao || Number(f.posicao) === Number(posicao)) &&
    (!f.avaliador || f.avaliador === avaliador)
  );
}

function buildReport(q: Query): Built | { status: number; mensagem: string } {
  const day = q.modo === "dia" ? q.hoje : (q.data ?? dayBefore(q.hoje, 1));
  const subjects = subjectsFor(q);
  const s = subjects[0];
  switch (q.key) {
    case "geral": {
      const colunas = [
        { chave: "disciplina", rotulo: "Banca", tipo: "texto" },
        { chave: "avaliador", rotulo: "AV", tipo: "inteiro" },
        { chave: "programacao", rotulo: "Programação", tipo: "data" },
        { chave: "codigo", rotulo: "Código", tipo: "texto" },
        { chave: "previsao", rotulo: "Previsão de término", tipo: "datahora" },
        { chave: "previstas", rotulo: "Previstas", tipo: "inteiro" },
        { chave: "feitas", rotulo: "Feitas", tipo: "inteiro" },
        { chave: "faltantes", rotulo: "Pendentes", tipo: "inteiro" },
        { chave: "ultima", rotulo: "Última nota", tipo: "datahora" },
      ];
      const linhas: Json[] = [];
      for (const [i, sub] of subjects.entries()) {
        const phases = sub.presencial ? [1, 2] : [1];
        for (const av of phases) {
          const previstas = sub.posicoes * 4 * (i + 1);
          const feitas = av === 1 ? Math.floor(previstas * 0.6) : Math.floor(previstas * 0.25);
          linhas.push(
            row({
              disciplina: sub.disciplina,
              avaliador: av,
              programacao: sub.disciplinaId === 518 ? null : day,
              codigo: `${sub.codigo}-${av}`,
              previsao: q.modo === "dia" ? at(day, "17:40:00") : null,
              previstas,
              feitas,
              faltantes: previstas - feitas,
              ultima: feitas > 0 ? at(day, "10:12:00") : null,
            }),
          );
        }
      }
      return { colunas, linhas, extra: { papel: "Administrador" } };
    }
    case "resumo": {
      const previstas = s.posicoes * 8;
      const feitas = Math.floor(previstas * 0.55);
      const dayMode = q.modo === "dia";
      const indicators: [string, unknown][] = [
        ["Correções previstas", previstas],
        ["Correções feitas", feitas],
        ["Correções faltantes", previstas - feitas],
        ["Envelopes feitos (critério Varn)", 1],
        ["Atribuições de envelopes", 4],
        ["Envelopes distintos com pendências", 3],
        ["Discrepâncias resolvidas na 3ª correção", 1],
        ["Discrepâncias registradas na 2ª correção", 2],
        ["Previsão pelo corretor com maior saldo hoje", dayMode ? at(day, "16:45:00") : null],
        ["Tempo de correção hoje", "02:35:00"],
        ["Média por prova hoje", "00:06:12"],
        ["Média por corretor hoje", "01:17:30"],
        ["Modalidade da avaliação", s.presencial ? "presencial" : "online"],
        ["Avaliador programado hoje", s.presencial ? "AV 1 e AV 2" : "AV 1"],
      ];
      const linhas = indicators.map(([indicador, valor]) =>
        row({ indicador, valor }, valor === null ? { marcas: { valor: "oculto" } } : {}),
      );
      const extra: Json = { producao: { feitas, faltantes: previstas - feitas } };
      if (s.presencial) {
        extra.fases = [1, 2].map((av) => ({
          avaliador: av,
          data: dayMode ? day : av === 1 ? day : null,
          previstas: previstas / 2,
          feitas: av === 1 ? previstas / 2 : feitas - previstas / 2,
          faltantes: av === 1 ? 0 : previstas - feitas,
          duracao: av === 1 ? "01:50:00" : "00:45:00",
          media: "00:05:30",
          mediaCorretor: av === 1 ? "00:55:00" : null,
          previsao: av === 1 ? null : dayMode ? at(day, "16:45:00") : null,
        }));
      }
      return {
        colunas: [
          { chave: "indicador", rotulo: "Indicador", tipo: "texto" },
          { chave: "valor", rotulo: "Valor" },
        ],
        linhas,
        extra,
      };
    }
    case "estatisticas": {
      const colunas = [
        { chave: "indicador", rotulo: "Indicador", tipo: "texto" },
        { chave: "quantidade", rotulo: "Quantidade", tipo: "inteiro" },
        { chave: "percentual", rotulo: "Percentual", tipo: "percentual" },
      ];
      const values: [string, number | null, number | string | null][] = [
        ["Provas corrigidas", 7, 70],
        ["Notas zero", 3, 30],
        ["Notas máximas", 2, "20"],
        ["Divergências 0 e 2", 1, 10],
        ["Discrepâncias", 1, "12,5"],
        ["Sem registro", null, null],
      ];
      return {
        colunas,
        linhas: values.map(([indicador, quantidade, percentual]) => row({ indicador, quantidade, percentual })),
      };
    }
    case "envelopes": {
      const colunas = [
        { chave: "envelope", rotulo: "Envelope", tipo: "texto" },
        { chave: "posicao", rotulo: "Posição", tipo: "inteiro" },
        { chave: "avaliador", rotulo: "Avaliador", tipo: "inteiro" },
        { chave: "situacao", rotulo: "Situação", tipo: "texto" },
        { chave: "dia", rotulo: "Dia", tipo: "data" },
        { chave: "classificado", rotulo: "Classificado em", tipo: "data" },
      ];
      const linhas: Json[] = [];
      for (let n = 0; n < 25; n++) {
        const envelope = String(s.envelope + Math.floor(n / 5) * 100);
        linhas.push(
          row({
            envelope,
            posicao: (n % 5) + 1,
            avaliador: (n % 2) + 1,
            situacao: n % 3 === 0 ? "Em correção" : "Não iniciada",
            dia: n % 4 === 0 ? null : day,
            classificado: n % 6 === 0 ? null : dayBefore(day, 3),
          }),
        );
      }
      return {
        colunas,
        linhas: linhas.filter((r) => matchesFilter(q, String(r.envelope), String(r.posicao), String(r.avaliador))),
        pageSize: 10,
        paged: true,
      };
    }
    case "justificativas": {
      const colunas = [
        { chave: "envelope", rotulo: "Envelope", tipo: "texto" },
        { chave: "posicao", rotulo: "Posição", tipo: "texto" },
        { chave: "questao", rotulo: "Questão", tipo: "texto" },
        { chave: "avaliador", rotulo: "Avaliador", tipo: "inteiro" },
        { chave: "justificativa", rotulo: "Justificativa", tipo: "texto" },
        { chave: "registrada", rotulo: "Registrada em", tipo: "datahora" },
      ];
      const linhas = [
        row({
          envelope: String(s.envelope),
          posicao: "1",
          questao: "Q1",
          avaliador: 1,
          justificativa: "Resposta em branco",
          registrada: at(day, "09:14:05"),
        }),
        row({
          envelope: String(s.envelope),
          posicao: "2",
          questao: "Q3",
          avaliador: 2,
          justificativa: "Fuga ao tema proposto",
          registrada: at(day, "11:02:40"),
        }),
      ];
      return { colunas, linhas };
    }
    case "discrepancias": {
      const colunas = [
        { chave: "envelope", rotulo: "Envelope", tipo: "texto" },
        { chave: "posicao", rotulo: "Posição", tipo: "texto" },
        { chave: "avaliador", rotulo: "Avaliador", tipo: "inteiro" },
        { chave: "diferenca", rotulo: "Diferença", tipo: "decimal" },
        { chave: "abertura", rotulo: "Aberta em", tipo: "datahora" },
        { chave: "situacao", rotulo: "Situação", tipo: "texto" },
      ];
      const linhas = [
        row({
          envelope: String(s.envelope),
          posicao: "1",
          avaliador: 3,
          diferenca: 2.5,
          abertura: at(day, "08:30:00"),
          situacao: "Aguardando 3ª correção",
        }),
        row({
          envelope: String(s.envelope),
          posicao: "2",
          avaliador: 3,
          diferenca: 1.75,
          abertura: at(dayBefore(day, 1), "15:10:00"),
          situacao: "Resolvida",
        }),
        row(
          {
            envelope: String(s.envelope + 1),
            posicao: "4",
            avaliador: 3,
            diferenca: null,
            abertura: null,
            situacao: "Aguardando 3ª correção",
          },
          { marcas: { diferenca: "oculto" } },
        ),
      ].filter((r) => matchesFilter(q, String(r.envelope), String(r.posicao), String(r.avaliador)));
      return { colunas, linhas };
    }
    case "notas": {
      if (!q.filtro.envelope) return { status: 422, mensagem: "Informe o envelope." };
      const colunas = [
        { chave: "posicao", rotulo: "Posição", tipo: "texto" },
        { chave: "avaliador", rotulo: "Avaliador", tipo: "inteiro" },
        { chave: "nota", rotulo: "Nota total", tipo: "decimal" },
        { chave: "q1", rotulo: "Questão 1", tipo: "decimal" },
        { chave: "q2", rotulo: "Questão 2", tipo: "decimal" },
        { chave: "registrada", rotulo: "Registrada em", tipo: "datahora" },
      ];
      const linhas: Json[] = [];
      const envelope = Number(q.filtro.envelope);
      const positions = envelope === s.envelope ? s.posicoes : 2;
      for (let p = 1; p <= positions; p++) {
        for (const av of [1, 2, 3, 4]) {
          if (av >= 3 && p !== 1) continue;
          const hidden = av === 2 && p === 2;
          const invalid = av === 1 && p === 3;
          const nota = hidden || invalid ? null : p === 1 && av === 4 ? 8 : 1.25 * p + (av === 2 ? 0.5 : 0);
          const marcas = hidden
            ? { nota: "oculto", q1: "oculto", q2: "oculto" }
            : invalid
              ? { nota: "invalido" }
              : undefined;
          linhas.push(
            row(
              {
                posicao: String(p),
                avaliador: av,
                nota,
                q1: hidden ? null : 1,
                q2: hidden ? null : nota === null ? 0.5 : Math.max(0, nota - 1),
                registrada: at(day, `${String(8 + p).padStart(2, "0")}:${String(10 * av).padStart(2, "0")}:00`),
              },
              { marcas },
            ),
          );
        }
      }
      return {
        colunas,
        linhas: linhas.filter((r) => matchesFilter(q, q.filtro.envelope!, String(r.posicao), String(r.avaliador))),
      };
    }
    case "zero-dois": {
      const colunas = [
        { chave: "envelope", rotulo: "Envelope", tipo: "texto" },
        { chave: "posicao", rotulo: "Posição", tipo: "texto" },
        { chave: "questao", rotulo: "Questão", tipo: "texto" },
        { chave: "q2", rotulo: "Questão 2", tipo: "texto" },
        { chave: "nota1", rotulo: "Nota AV 1", tipo: "decimal" },
        { chave: "nota2", rotulo: "Nota AV 2", tipo: "decimal" },
      ];
      const linhas = [
        row({ envelope: String(s.envelope), posicao: "1", questao: "q2", q2: "Questão 2", nota1: 0, nota2: 2 }),
        row({ envelope: String(s.envelope), posicao: "3", questao: "q1", q2: "", nota1: 2, nota2: 0 }),
      ].filter((r) => matchesFilter(q, String(r.envelope), String(r.posicao), ""));
      const recorteData = q.modo === "dia" ? q.hoje : q.data;
      const extra: Json = {
        resumoPorQuestao: [
          { questao: "q2", pares: 1 },
          { questao: "q1", pares: 1 },
        ],
      };
      if (q.modo) extra.janelaPares = { incluiAnterior: q.modo === "dia", data: recorteData };
      return { colunas, linhas, extra };
    }
    case "tempos": {
      const colunas = [
        { chave: "corretor", rotulo: "Corretor", tipo: "texto" },
        { chave: "avaliador", rotulo: "AV", tipo: "inteiro" },
        { chave: "correcoes", rotulo: "Correções", tipo: "inteiro" },
        { chave: "media", rotulo: "Média por prova", tipo: "duracao" },
        { chave: "primeira", rotulo: "Primeira nota", tipo: "hora" },
        { chave: "ultima", rotulo: "Última nota", tipo: "hora" },
        { chave: "limite", rotulo: "Limite da primeira nota", tipo: "hora" },
        { chave: "situacao", rotulo: "Situação", tipo: "texto" },
        { chave: "meta", rotulo: "Meta", tipo: "moeda" },
      ];
      const linhas = [
        row(
          {
            corretor: "Ana Corretora",
            avaliador: 1,
            correcoes: 0,
            media: null,
            primeira: null,
            ultima: null,
            limite: "09:00",
            situacao: "",
            meta: 12,
          },
          { motivos: ["sem-producao", "codigo-novo"] },
        ),
        row(
          {
            corretor: "Otávio Corretor",
            avaliador: 2,
            correcoes: 9,
            media: "00:09:40",
            primeira: "09:35",
            ultima: "10:02",
            limite: "09:30",
            situacao: "",
            meta: 12,
          },
          { motivos: ["media-alta", "media-baixa", "primeira-tardia", "inatividade"] },
        ),
        row(
          {
            corretor: "Paula Corretora",
            avaliador: 1,
            correcoes: 14,
            media: "00:02:10",
            primeira: "08:05",
            ultima: "11:40",
            limite: null,
            situacao: "",
            meta: 12,
          },
          { motivos: ["media-baixa", "configuracao-invalida"] },
        ),
        row(
          {
            corretor: "Rui Corretor",
            avaliador: 2,
            correcoes: null,
            media: null,
            primeira: null,
            ultima: null,
            limite: "13:00",
            situacao: "",
            meta: null,
          },
          { motivos: ["aguardando-inicio"], marcas: { correcoes: "oculto" } },
        ),
        row(
          {
            corretor: "Sara Corretora",
            avaliador: 1,
            correcoes: 20,
            media: "00:05:00",
            primeira: "08:01",
            ultima: "12:00",
            limite: "09:00",
            situacao: "",
            meta: 20,
          },
          { motivos: ["fase-concluida"] },
        ),
        row(
          {
            corretor: "Téo Corretor",
            avaliador: 2,
            correcoes: 0,
            media: null,
            primeira: null,
            ultima: null,
            limite: null,
            situacao: "",
            meta: null,
          },
          { motivos: ["sem-programacao"] },
        ),
        row({
          corretor: "Ulisses Corretor",
          avaliador: 1,
          correcoes: 3,
          media: "00:15:00",
          primeira: "08:20",
          ultima: "08:55",
          limite: "09:00",
          situacao: "Sem correções no período · Média acima de 120%",
          meta: 12,
        }),
      ];
      return { colunas, linhas };
    }
    case "especiais": {
      const colunas = [
        { chave: "envelope", rotulo: "Envelope", tipo: "texto" },
        { chave: "posicao", rotulo: "Posição", tipo: "texto" },
        { chave: "tipo", rotulo: "Atendimento", tipo: "texto" },
        { chave: "desde", rotulo: "Desmembrada em", tipo: "datahora" },
        { chave: "previsao", rotulo: "Previsão", tipo: "data" },
        { chave: "concluido", rotulo: "Concluído", tipo: "percentual" },
        { chave: "urgente", rotulo: "Urgente" },
      ];
      const linhas = [
        row({
          envelope: String(s.envelope),
          posicao: "2",
          tipo: "Ledor",
          desde: at(dayBefore(day, 1), "14:00:00"),
          previsao: null,
          concluido: "12.5",
          urgente: true,
        }),
        row({
          envelope: String(s.envelope),
          posicao: "3",
          tipo: "Prova ampliada",
          desde: at(day, "08:45:00"),
          previsao: day,
          concluido: "12,5",
          urgente: false,
        }),
      ];
      return { colunas, linhas };
    }
    default:
      return { status: 404, mensagem: `Relatório desconhecido: ${q.key}` };
  }
}

export interface PainelRequest {
  scope: object;
  user: SampleUser | undefined;
  route: string;
  method: string;
  url: URL;
  now: number;
}

/** Answers a request under /painel/. */
export function servePainel(req: PainelRequest, res: ServerResponse): void {
  const state = stateOf(req.scope);
  if (!req.user) return send(res, 401, { mensagem: "Sessão inválida ou expirada." });
  if (req.method !== "GET") return send(res, 405, { mensagem: "Método não permitido." });
  const user = req.user;
  if (state.linksChanged.delete(user.id)) {
    return send(res, 409, { mensagem: "Os vínculos de supervisão deste usuário mudaram." });
  }
  const access = accessOf(state, user);
  const atualizadoEm = new Date(req.now).toISOString();
  const params = req.url.searchParams;
  const route = req.route.slice("/painel".length);

  if (route === "/acesso") {
    return send(res, 200, { atualizadoEm, administrador: access.administrador, gestao: access.gestao });
  }
  if (!access.gestao && !access.administrador) {
    return send(res, 403, { mensagem: "Usuário sem vínculo de supervisão." });
  }
  if (route === "/contextos") {
    return send(res, 200, { atualizadoEm, administrador: access.administrador, contextos: access.contextos });
  }

  const allowed = (avaliacaoId: number, disciplinaId: number | undefined) =>
    disciplinaId === undefined
      ? access.administrador && access.contextos.some((c) => c.avaliacaoId === avaliacaoId)
      : access.contextos.some((c) => c.avaliacaoId === avaliacaoId && c.disciplinaId === disciplinaId);
  const numberParam = (name: string) => (params.has(name) ? Number(params.get(name)) : undefined);

  if (route === "/datas") {
    const avaliacaoId = numberParam("avaliacaoId");
    const disciplinaId = numberParam("disciplinaId");
    if (!avaliacaoId || !allowed(avaliacaoId, disciplinaId))
      return send(res, 403, { mensagem: "Seleção não autorizada." });
    return send(res, 200, { atualizadoEm, hoje: centralDay(req.now), datas: catalogue(req.now) });
  }

  const report = /^\/relatorios\/([a-z-]+)$/.exec(route);
  if (report) {
    const avaliacaoId = numberParam("avaliacaoId");
    const disciplinaId = numberParam("disciplinaId");
    const pagina = numberParam("pagina") ?? 1;
    const modo = params.get("modo") ?? undefined;
    const data = params.get("data");
    if (
      !avaliacaoId ||
      !Number.isSafeInteger(pagina) ||
      pagina < 1 ||
      (modo !== undefined && modo !== "dia" && modo !== "historico")
    ) {
      return send(res, 422, { mensagem: "Parâmetros inválidos." });
    }
    if (data !== null && !catalogue(req.now).includes(data))
      return send(res, 422, { mensagem: "Data fora do catálogo." });
    if (!allowed(avaliacaoId, disciplinaId)) return send(res, 403, { mensagem: "Banca não autorizada." });
    const key = report[1];
    if (key === "geral" && !access.administrador)
      return send(res, 403, { mensagem: "Visão geral exclusiva de administradores." });
    const hoje = centralDay(req.now);
    const q: Query = {
      key,
      avaliacaoId,
      disciplinaId,
      modo,
      pagina,
      hoje,
      now: req.now,
      data: modo === "historico" ? data : modo === "dia" ? hoje : null,
      filtro: {
        envelope: params.get("envelope") ?? undefined,
        posicao: params.get("posicao") ?? undefined,
        avaliador: params.get("avaliador") ?? undefined,
      },
    };
    const built = buildReport(q);
    if ("status" in built) return send(res, built.status, { mensagem: built.mensagem });
    const size = built.pageSize ?? 20;
    const total = Math.max(1, Math.ceil(built.linhas.length / size));
    const body: Json = {
      atualizadoEm,
      colunas: built.colunas,
      linhas: built.linhas.slice((pagina - 1) * size, pagina * size),
      temMais: pagina < total,
      ...built.extra,
    };
    if (built.paged) body.totalPaginas = total;
    if (modo !== undefined) body.recorte = { modo, hoje, data: q.data };
    if (key !== "geral" && disciplinaId !== undefined) {
      body.papel = access.contextos.find(
        (c) => c.avaliacaoId === avaliacaoId && c.disciplinaId === disciplinaId,
      )?.papel;
    }
    if (modo === "dia" && pagina === 1 && (key === "resumo" || key === "geral")) {
      body.pendenciasAnteriores = {
        regulares: 4,
        discrepancias: 1,
        especiais: 2,
        semData: { regulares: 2, discrepancias: 0, especiais: 1 },
      };
    }
    return send(res, 200, body);
  }

  const visible = (o: SimOccurrence) =>
    access.administrador ||
    access.contextos.some((c) => c.disciplinaId === o.destino.disciplinaId && c.avaliacaoId === o.destino.avaliacaoId);

  if (route === "/ocorrencias") {
    const cursorText = params.get("cursor");
    const ativos = params.getAll("ativos[]");
    const revogados = ativos.filter((id) => {
      const o = state.occurrences.find((x) => x.id === id);
      return !o || o.revogada || !visible(o);
    });
    if (cursorText === null) {
      return send(res, 200, { cursor: `c${state.seq}`, temMais: false, ocorrencias: [], revogados });
    }
    const m = /^c(\d+)$/.exec(cursorText);
    if (!m) return send(res, 422, { mensagem: "Cursor inválido." });
    const after = Number(m[1]);
    const pending = state.occurrences.filter((o) => o.seq > after && !o.revogada && visible(o));
    const page = pending.slice(0, 500);
    const last = page.length ? page[page.length - 1].seq : Math.max(after, state.seq);
    return send(res, 200, {
      cursor: `c${page.length < pending.length ? last : Math.max(last, state.seq)}`,
      temMais: page.length < pending.length,
      ocorrencias: page.map(({ id, categoria, mensagem, destino }) => ({ id, categoria, mensagem, destino })),
      revogados,
    });
  }
  if (route === "/ocorrencias/verificar") {
    const ids = params.getAll("ids[]");
    return send(res, 200, {
      revogados: ids.filter((id) => {
        const o = state.occurrences.find((x) => x.id === id);
        return !o || o.revogada || !visible(o);
      }),
    });
  }
  const single = /^\/ocorrencias\/([^/]+)$/.exec(route);
  if (single) {
    const id = decodeURIComponent(single[1]);
    const o = state.occurrences.find((x) => x.id === id);
    if (!o || o.revogada || !visible(o)) return send(res, 404, { mensagem: "Ocorrência não encontrada." });
    return send(res, 200, { id: o.id, categoria: o.categoria, mensagem: o.mensagem, destino: o.destino });
  }
  return send(res, 404, { mensagem: `Recurso não encontrado: ${req.method} ${req.route}` });
}

function defaultMessage(categoria: string, destino: Json, disciplina: string): string {
  const where = `envelope ${destino.envelope}, posição ${destino.posicao}`;
  switch (categoria) {
    case "zero-dois":
      return `Divergência 0 e 2 em ${disciplina}: ${where}.`;
    case "discrepancia":
      return `Prova discrepante em ${disciplina}: ${where}, ${destino.avaliador}ª correção aberta.`;
    case "zero":
      return `Nota zero no total da prova em ${disciplina}: ${where}.`;
    default:
      return `Nota máxima no total da prova em ${disciplina}: ${where}.`;
  }
}

/** Control switches under /__control/<scope>/painel/...; `parts` follow "painel". */
export function controlPainel(
  scope: object,
  users: SampleUser[],
  parts: string[],
  method: string,
  payload: any,
  res: ServerResponse,
): void {
  const state = stateOf(scope);
  const [what, id] = parts;
  if (method === "POST" && what === "ocorrencias") {
    const categoria = String(payload.categoria ?? "");
    if (!CATEGORY_REPORT[categoria]) return send(res, 400, { mensagem: "Categoria inválida." });
    const disciplinaId = Number(payload.disciplinaId ?? 518);
    const subject = PAINEL_SUBJECTS.find((x) => x.disciplinaId === disciplinaId);
    const count = Number(payload.quantidade ?? 1);
    if (!Number.isSafeInteger(count) || count < 1 || count > 5000)
      return send(res, 400, { mensagem: "Quantidade inválida." });
    const ids: string[] = [];
    for (let k = 0; k < count; k++) {
      state.seq += 1;
      const destino: Json = {
        relatorio: CATEGORY_REPORT[categoria],
        avaliacaoId: Number(payload.avaliacaoId ?? EVALUATION.avaliacaoId),
        disciplinaId,
        envelope: String(payload.envelope ?? subject?.envelope ?? 5),
        posicao: String(payload.posicao ?? (count > 1 ? (k % 99) + 1 : 1)),
        avaliador: String(payload.avaliador ?? ""),
        ...(payload.destinoExtra ?? {}),
      };
      const occurrence: SimOccurrence = {
        seq: state.seq,
        id: payload.id && count === 1 ? String(payload.id) : `${state.seq}:${categoria}`,
        categoria,
        mensagem:
          typeof payload.mensagem === "string"
            ? payload.mensagem
            : defaultMessage(categoria, destino, subject?.disciplina ?? "banca"),
        destino,
        revogada: false,
      };
      state.occurrences.push(occurrence);
      ids.push(occurrence.id);
    }
    return send(res, 200, { ids });
  }
  if (method === "POST" && what === "revogar") {
    const ids: unknown[] = Array.isArray(payload.ids) ? payload.ids : [];
    let revoked = 0;
    for (const o of state.occurrences) {
      if (ids.includes(o.id) && !o.revogada) {
        o.revogada = true;
        revoked += 1;
      }
    }
    return send(res, 200, { revogadas: revoked });
  }
  if (method === "POST" && what === "acesso" && id) {
    if (!users.some((u) => u.id === id)) return send(res, 404, { mensagem: "Usuário não encontrado." });
    const o: AccessOverride = { ...state.overrides.get(id) };
    if (typeof payload.administrador === "boolean") o.administrador = payload.administrador;
    if (typeof payload.gestao === "boolean") o.gestao = payload.gestao;
    if (Array.isArray(payload.contextos)) o.contextos = payload.contextos;
    state.overrides.set(id, o);
    state.linksChanged.add(id);
    return send(res, 200, { ok: true });
  }
  if (method === "GET" && what === "ocorrencias") {
    return send(res, 200, { ocorrencias: state.occurrences });
  }
  return send(res, 404, { mensagem: "Controle desconhecido." });
}
