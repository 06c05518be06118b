// Supervision client and panel timings, run by hand with Node:
//   npx tsx bench/supervision-bench.ts
// 1. Validating a 2,000-row report page and a page of 1,600 occurrences,
//    beside JSON.parse of the same bodies (the validators work on the parsed
//    value; the ratio is (parse + validate) / parse).
// 2. formatCell over 20,000 cells beside a cached Intl.NumberFormat("pt-BR").
import { validateOcorrencias, validateReport } from "../webclient/services/supervision/validate";
import { formatCell } from "../webclient/screens/supervision/format";

function median(values: number[]): number {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function time(fn: () => void, rounds = 30): number {
  for (let i = 0; i < 5; i++) fn();
  const samples: number[] = [];
  for (let i = 0; i < rounds; i++) {
    const start = performance.now();
    fn();
    samples.push(performance.now() - start);
  }
  return median(samples);
}

const colunas = [
  { chave: "corretor", rotulo: "Corretor", tipo: "texto" },
  { chave: "avaliador", rotulo: "AV", tipo: "inteiro" },
  { chave: "correcoes", rotulo: "Correções", tipo: "inteiro" },
  { chave: "media", rotulo: "Média", tipo: "duracao" },
  { chave: "nota", rotulo: "Nota", tipo: "decimal" },
  { chave: "percentual", rotulo: "Percentual", tipo: "percentual" },
  { chave: "dia", rotulo: "Dia", tipo: "data" },
  { chave: "ultima", rotulo: "Última", tipo: "datahora" },
];
const linhas = Array.from({ length: 2_000 }, (_, i) => ({
  corretor: `Corretor ${i}`,
  avaliador: (i % 4) + 1,
  correcoes: i % 37,
  media: i % 5 === 0 ? null : "00:05:30",
  nota: (i % 41) / 4,
  percentual: (i % 100) + 0.5,
  dia: "2026-12-13",
  ultima: "2026-12-13 10:12:00",
  _marcas: i % 5 === 0 ? { media: "oculto" } : undefined,
  _motivos: i % 3 === 0 ? ["media-alta", "inatividade", "desconhecido"] : [],
}));
const reportBody = JSON.stringify({
  atualizadoEm: "2026-12-13T13:00:00.000Z",
  recorte: { modo: "dia", hoje: "2026-12-13", data: "2026-12-13" },
  temMais: true,
  totalPaginas: 4,
  papel: "Supervisor",
  colunas,
  linhas,
});
const categories = [
  ["zero-dois", "zero-dois"],
  ["discrepancia", "discrepancias"],
  ["zero", "notas"],
  ["maxima", "notas"],
] as const;
const ocorrencias = Array.from({ length: 1_600 }, (_, i) => {
  const [categoria, relatorio] = categories[i % 4];
  return {
    id: `${i + 1}:${categoria}`,
    categoria,
    mensagem: `Ocorrência ${i + 1} na banca de Física: envelope ${(i % 900) + 1}, posição ${(i % 30) + 1}.`,
    destino: {
      relatorio,
      avaliacaoId: 1,
      disciplinaId: 518,
      envelope: String((i % 900) + 1),
      posicao: String((i % 30) + 1),
      avaliador: String((i % 4) + 1),
    },
  };
});
const sent = ocorrencias.slice(0, 100).map((o) => o.id);
const occurrenceBody = JSON.stringify({ cursor: "c1600", temMais: false, ocorrencias, revogados: sent.slice(0, 10) });

const params = { avaliacaoId: 1, disciplinaId: 518, pagina: 1, modo: "dia" as const };
const parseReport = time(() => JSON.parse(reportBody));
const parseAndValidateReport = time(() => validateReport("tempos", params, JSON.parse(reportBody)));
const parseOccurrences = time(() => JSON.parse(occurrenceBody));
const parseAndValidateOccurrences = time(() => validateOcorrencias(JSON.parse(occurrenceBody), true, sent));

const cells = linhas.flatMap((l) => [
  l.correcoes,
  l.nota,
  l.percentual,
  l.avaliador,
  l.correcoes * 3,
  l.nota * 2,
  l.correcoes + 1,
  l.nota + 1,
  l.avaliador * 7,
  l.correcoes * 11,
]);
const types = [
  "inteiro",
  "decimal",
  "percentual",
  "inteiro",
  "inteiro",
  "decimal",
  "inteiro",
  "decimal",
  "inteiro",
  "inteiro",
] as const;
const cached = new Intl.NumberFormat("pt-BR");
let sink = 0;
const plainFormat = time(() => {
  for (let i = 0; i < cells.length; i++) sink += cached.format(cells[i]).length;
});
const cellFormat = time(() => {
  for (let i = 0; i < cells.length; i++) sink += formatCell(cells[i], types[i % 10]).length;
});

const row = (name: string, ours: number, base: number) =>
  console.log(
    `${name.padEnd(46)} ${ours.toFixed(2).padStart(8)} ms  vs ${base.toFixed(2).padStart(8)} ms  ratio ${(ours / base).toFixed(2)}`,
  );
row("report page, 2,000 rows (parse + validate)", parseAndValidateReport, parseReport);
row("occurrences, 1,600 (parse + validate)", parseAndValidateOccurrences, parseOccurrences);
row(`formatCell, ${cells.length} cells`, cellFormat, plainFormat);
if (sink < 0) console.log(sink);
