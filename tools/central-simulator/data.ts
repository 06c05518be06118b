// Sample data of the development central grading service: users of every
// profile, subjects with their question structures and zero-grade
// justifications, envelopes with exams, and the scanned pages built on the
// sample exam page.

export interface SampleUser {
  id: string;
  cpf: string;
  nome: string;
  email: string;
  perfil: string;
  ativo: number;
  senha: string;
  criado_em: string;
}

export interface SampleQuestion {
  idquestao: number;
  nota_maxima: number;
  fracao_minima: number;
  id_tipo_alerta?: number;
  alerta_titulo?: string;
  alerta_msg?: string;
}

export interface SampleSubject {
  iddisciplina: number;
  coddisciplina: string;
  descdisciplina: string;
  questoes: SampleQuestion[];
}

export interface SampleExam {
  idprovaenvelope: number;
  coddisciplina: string;
  envelope: number;
  posicao: number;
  modalidade: "presencial" | "online";
  presente?: "S" | "N";
  /** document paths; more than one makes `caminhoExibicaoProva` a JSON list */
  documentos: string[];
  /** scanned files served for some of the paths (file names in fixtures/); other paths get the sample SVG page */
  arquivos?: Record<string, string>;
}

export interface Assignment {
  usuarioId: string;
  idprovaenvelope: number;
  numavaliador: number;
}

export const EVENT_CODE = "2026";
export const EVENT_NAME = "Vestibular 2026 - Prova Discursiva";
export const EVALUATION_CODE = 1;

const created = "2026-01-05T12:00:00.000Z";

export const SAMPLE_USERS: SampleUser[] = [
  {
    id: "usr-101",
    cpf: "52998224725",
    nome: "Ana Corretora",
    email: "ana.corretora@orvane.test",
    perfil: "Corretor",
    ativo: 1,
    senha: "corretor123",
    criado_em: created,
  },
  {
    id: "usr-111",
    cpf: "11144477735",
    nome: "Otávio Corretor",
    email: "otavio.corretor@orvane.test",
    perfil: "Corretor",
    ativo: 1,
    senha: "corretor456",
    criado_em: created,
  },
  {
    id: "usr-102",
    cpf: "12345678909",
    nome: "Bruno Supervisor",
    email: "bruno.supervisor@orvane.test",
    perfil: "Supervisor",
    ativo: 1,
    senha: "supervisor123",
    criado_em: created,
  },
  {
    id: "usr-103",
    cpf: "98765432100",
    nome: "Carla Chefe de Banca",
    email: "carla.chefe@orvane.test",
    perfil: "Chefe de Banca",
    ativo: 1,
    senha: "chefe123",
    criado_em: created,
  },
  {
    id: "usr-104",
    cpf: "39053344705",
    nome: "Diego Coordenador",
    email: "diego.coordenador@orvane.test",
    perfil: "Coordenador",
    ativo: 1,
    senha: "coordenador123",
    criado_em: created,
  },
  {
    id: "usr-105",
    cpf: "45317828791",
    nome: "Elisa Coordenadora de Disciplina",
    email: "elisa.coordenadora@orvane.test",
    perfil: "Coordenador de Disciplina",
    ativo: 1,
    senha: "coorddisc123",
    criado_em: created,
  },
  {
    id: "usr-106",
    cpf: "71394250517",
    nome: "Fábio Pedagogo",
    email: "fabio.pedagogo@orvane.test",
    perfil: "Pedagogo",
    ativo: 1,
    senha: "pedagogo123",
    criado_em: created,
  },
  {
    id: "usr-107",
    cpf: "84629013598",
    nome: "Gabriela Administradora",
    email: "gabriela.admin@orvane.test",
    perfil: "Administrador",
    ativo: 1,
    senha: "admin123",
    criado_em: created,
  },
  {
    id: "usr-108",
    cpf: "20438197631",
    nome: "Heitor Suporte",
    email: "heitor.suporte@orvane.test",
    perfil: "Suporte de Informática",
    ativo: 1,
    senha: "suporte123",
    criado_em: created,
  },
  {
    id: "usr-109",
    cpf: "63501874235",
    nome: "Iara Inativa",
    email: "iara.inativa@orvane.test",
    perfil: "Corretor",
    ativo: 0,
    senha: "inativo123",
    criado_em: created,
  },
  {
    id: "usr-110",
    cpf: "31850596115",
    nome: "João Visitante",
    email: "joao.visitante@orvane.test",
    perfil: "Visitante",
    ativo: 1,
    senha: "visitante123",
    criado_em: created,
  },
  {
    id: "usr-121",
    cpf: "24681357928",
    nome: "Paula Corretora Presencial",
    email: "paula.presencial@orvane.test",
    perfil: "Corretor",
    ativo: 1,
    senha: "presencial123",
    criado_em: created,
  },
  {
    id: "usr-122",
    cpf: "35792468109",
    nome: "Otília Corretora Online",
    email: "otilia.online@orvane.test",
    perfil: "Corretor",
    ativo: 1,
    senha: "online123",
    criado_em: created,
  },
];

/** Profiles that an administrator may represent. */
export const REPRESENTABLE_PROFILES = [
  "Corretor",
  "Chefe de Banca",
  "Supervisor",
  "Suporte de Informática",
  "Pedagogo",
];

export const ZERO_JUSTIFICATIONS = [
  { id_justificativa_zero: 1, desc_justificativa_zero: "Resposta em branco" },
  { id_justificativa_zero: 2, desc_justificativa_zero: "Fuga ao tema proposto" },
  { id_justificativa_zero: 3, desc_justificativa_zero: "Resposta ilegível" },
  { id_justificativa_zero: 4, desc_justificativa_zero: "Identificação do candidato na folha de resposta" },
];

export const SAMPLE_SUBJECTS: SampleSubject[] = [
  {
    iddisciplina: 512,
    coddisciplina: "12",
    descdisciplina: "Língua Portuguesa",
    questoes: [
      { idquestao: 1201, nota_maxima: 2, fracao_minima: 0.5 },
      { idquestao: 1202, nota_maxima: 2, fracao_minima: 0.5 },
      {
        idquestao: 1203,
        nota_maxima: 2,
        fracao_minima: 0.5,
        id_tipo_alerta: 2,
        alerta_titulo: "Atenção",
        alerta_msg: "Verifique a coerência textual antes de atribuir a nota máxima.",
      },
      { idquestao: 1204, nota_maxima: 2, fracao_minima: 0.5 },
    ],
  },
  {
    iddisciplina: 515,
    coddisciplina: "15",
    descdisciplina: "Matemática",
    questoes: [
      { idquestao: 1501, nota_maxima: 2, fracao_minima: 0.25 },
      { idquestao: 1502, nota_maxima: 2, fracao_minima: 0.25 },
      { idquestao: 1503, nota_maxima: 2, fracao_minima: 0.25 },
      { idquestao: 1504, nota_maxima: 2, fracao_minima: 0.25 },
      {
        idquestao: 1505,
        nota_maxima: 2,
        fracao_minima: 0.25,
        id_tipo_alerta: 5,
        alerta_titulo: "Questão anulada parcialmente",
        alerta_msg: "O item (b) foi anulado; considere apenas o item (a).",
      },
    ],
  },
  {
    iddisciplina: 518,
    coddisciplina: "18",
    descdisciplina: "Física",
    questoes: [
      { idquestao: 1801, nota_maxima: 2, fracao_minima: 1 },
      { idquestao: 1802, nota_maxima: 2, fracao_minima: 1 },
      { idquestao: 1803, nota_maxima: 2, fracao_minima: 1 },
    ],
  },
];

function inPerson(id: number, envelope: number, posicao: number, presente: "S" | "N"): SampleExam {
  return {
    idprovaenvelope: id,
    coddisciplina: "15",
    envelope,
    posicao,
    modalidade: "presencial",
    presente,
    documentos: [],
  };
}

function online(id: number, coddisciplina: string, envelope: number, posicao: number, pages = 1): SampleExam {
  const documentos =
    pages === 1 ? [`provas/${id}.svg`] : Array.from({ length: pages }, (_, i) => `provas/${id}-p${i + 1}.svg`);
  return { idprovaenvelope: id, coddisciplina, envelope, posicao, modalidade: "online", documentos };
}

export const SAMPLE_EXAMS: SampleExam[] = [
  // Mathematics, envelope 34: graded in person (barcode labels); position 4 was absent.
  inPerson(700341, 34, 1, "S"),
  inPerson(700342, 34, 2, "S"),
  inPerson(700343, 34, 3, "S"),
  inPerson(700344, 34, 4, "N"),
  inPerson(700345, 34, 5, "S"),
  // Mathematics, envelope 35: the in-person batch of the grader who grades only in person.
  inPerson(700351, 35, 1, "S"),
  inPerson(700352, 35, 2, "S"),
  inPerson(700353, 35, 3, "S"),
  // Portuguese, envelope 8: graded online beside the scanned documents; 700083 has two pages.
  online(700081, "12", 8, 1),
  online(700082, "12", 8, 2),
  online(700083, "12", 8, 3, 2),
  // Portuguese, envelope 9: one exam scanned in two parts, a three-page TIFF then a two-page PDF.
  {
    idprovaenvelope: 700091,
    coddisciplina: "12",
    envelope: 9,
    posicao: 1,
    modalidade: "online",
    documentos: ["provas/700091.tif", "provas/700091.pdf"],
    arquivos: { "provas/700091.tif": "caderno-3-paginas.tif", "provas/700091.pdf": "caderno-2-paginas.pdf" },
  },
  // Portuguese, envelope 10: the online batch of the grader who grades only online.
  online(700101, "12", 10, 1),
  online(700102, "12", 10, 2),
  online(700103, "12", 10, 3),
  // Physics, envelope 5: an arbitration (3rd grading) and a review (4th grading).
  online(700051, "18", 5, 1),
  online(700052, "18", 5, 2),
];

export const SAMPLE_ASSIGNMENTS: Assignment[] = [
  ...[700341, 700342, 700343, 700344, 700345, 700081, 700082, 700083, 700091].flatMap((id) => [
    { usuarioId: "usr-101", idprovaenvelope: id, numavaliador: 1 },
    { usuarioId: "usr-111", idprovaenvelope: id, numavaliador: 2 },
  ]),
  ...[700351, 700352, 700353].map((id) => ({ usuarioId: "usr-121", idprovaenvelope: id, numavaliador: 1 })),
  ...[700101, 700102, 700103].map((id) => ({ usuarioId: "usr-122", idprovaenvelope: id, numavaliador: 1 })),
  { usuarioId: "usr-101", idprovaenvelope: 700051, numavaliador: 3 },
  { usuarioId: "usr-101", idprovaenvelope: 700052, numavaliador: 4 },
];

/** Earlier gradings of the arbitration exam (question ids of Physics). */
export const ARBITRATION_HISTORY = {
  notaDiscrepancia: 1.5,
  avaliacoesAnteriores: [
    {
      numAvaliador: 1,
      nota: 5,
      listaRespostas: [
        { id: 1801, resposta: 2 },
        { id: 1802, resposta: 2 },
        { id: 1803, resposta: 1 },
      ],
    },
    {
      numAvaliador: 2,
      nota: 2,
      listaRespostas: [
        { id: 1801, resposta: 0 },
        { id: 1802, resposta: 1 },
        { id: 1803, resposta: 1 },
      ],
    },
  ],
};

export const REVIEW_CONTEXT = {
  notasHomologadas: {
    fonte: "AV3",
    listaRespostas: [
      { id: 1801, resposta: 1 },
      { id: 1802, resposta: 2 },
      { id: 1803, resposta: 1 },
    ],
  },
  revisao: { observacao: "Pedido de revisão do candidato: questão 1 teria sido avaliada com rigor excessivo." },
  exigirParecerRevisao: true,
};

function escapeXml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

/**
 * One scanned page: the sample exam page (800 x 1100, "PROVA DE DEMONSTRAÇÃO")
 * with the exam's identity and a few answer lines drawn on it.
 */
export function examPageSvg(exam: SampleExam, subject: SampleSubject, page: number, pages: number): string {
  const lines: string[] = [];
  subject.questoes.forEach((q, i) => {
    const y = 330 + i * 170;
    lines.push(`<text x="60" y="${y}" font-size="22" font-weight="bold">Questão ${i + 1}</text>`);
    lines.push(`<rect x="60" y="${y + 15}" width="680" height="120" fill="none" stroke="#9ca3af" stroke-width="1"/>`);
    lines.push(
      `<path d="M80 ${y + 60} q40 -20 80 0 t80 0 t80 0 t80 0 M80 ${y + 100} q50 -15 100 0 t100 0 t60 0" fill="none" stroke="#1e3a8a" stroke-width="2"/>`,
    );
  });
  return `<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="800" height="1100" viewBox="0 0 800 1100">
<rect width="800" height="1100" fill="#ffffff"/>
<rect x="20" y="20" width="760" height="1060" fill="none" stroke="#111827" stroke-width="3"/>
<text x="400" y="90" font-size="40" font-weight="bold" text-anchor="middle" font-family="sans-serif">PROVA DE DEMONSTRAÇÃO</text>
<text x="400" y="135" font-size="22" text-anchor="middle" font-family="sans-serif">${escapeXml(EVENT_NAME)}</text>
<text x="60" y="200" font-size="20" font-family="sans-serif">Disciplina: ${escapeXml(subject.descdisciplina)}</text>
<text x="60" y="230" font-size="20" font-family="sans-serif">Prova ${exam.idprovaenvelope} - envelope ${exam.envelope}, posição ${exam.posicao}</text>
<text x="60" y="260" font-size="20" font-family="sans-serif">Página ${page} de ${pages}</text>
<g font-family="sans-serif">${lines.join("")}</g>
</svg>
`;
}

/** Content type of a scanned file by its extension. */
export function scannedFileType(name: string): string {
  const extension = name.slice(name.lastIndexOf(".") + 1).toLowerCase();
  return (
    {
      tif: "image/tiff",
      tiff: "image/tiff",
      pdf: "application/pdf",
      png: "image/png",
      jpg: "image/jpeg",
      jpeg: "image/jpeg",
    }[extension] ?? "application/octet-stream"
  );
}

/** The kind of display the payload announces, from the exam's first document. */
export function displayKind(exam: SampleExam): string | null {
  const first = exam.documentos[0];
  if (!first) return null;
  const type = scannedFileType(exam.arquivos?.[first] ?? first);
  return type === "image/tiff"
    ? "tiff"
    : type === "application/pdf"
      ? "pdf"
      : type.startsWith("image/")
        ? "imagem"
        : "svg";
}
