import { describe, expect, it } from "vitest";
import {
  INVALID_CONFIG_MESSAGE,
  buildConfigResult,
  environmentOf,
  parseConfigText,
  sessionTimeoutMinutes,
} from "./ExternalConfig";
import { DEFAULT_CONFIG, canonicalConfigKey } from "../theme/ThemeCatalog";

const JSON_PREFIX = "Sintaxe JSON corrompida em mirtande.conf: ";
const BAD_IMAGE = "Imagem deve ser PNG, JPEG, GIF ou WebP relativa ao diretório de mirtande.conf";

describe("parseConfigText accepts", () => {
  it.each<[string, string, Record<string, unknown>]>([
    ["blank text", " \n\t\n", {}],
    ["byte-order mark before the first line", "\uFEFFtema=revista", { tema: "revista" }],
    ["accented, capitalised theme", "Tema = Clássico", { tema: "classico" }],
    [
      'keys in any case, with "_" and "-" and accents',
      "TEMA=orvane\nbase_url_servidor=https://central.example.org/api\nExigir-Anuência-Supervisor-Nota-Zero=nao",
      { tema: "orvane", baseUrlServidor: "https://central.example.org/api", exigirAnuenciaSupervisorNotaZero: false },
    ],
    [
      "a quoted address keeps what is between the quotes and drops the comment",
      'baseUrlServidor = "https://central.example.org/api#x" # produção',
      { baseUrlServidor: "https://central.example.org/api#x" },
    ],
    [
      'an unquoted address is cut at its first "#" or ";"',
      "baseUrlServidor = https://central.example.org/api;comentário",
      { baseUrlServidor: "https://central.example.org/api" },
    ],
    [
      "plain http on a 192.168 address",
      "baseUrlServidor=http://192.168.0.10/api",
      { baseUrlServidor: "http://192.168.0.10/api" },
    ],
    [
      "plain http on 10/8 with a port",
      "baseUrlServidor=http://10.1.2.3:8080/api",
      { baseUrlServidor: "http://10.1.2.3:8080/api" },
    ],
    [
      "plain http on 172.16/12",
      "baseUrlServidor=http://172.31.255.1/api",
      { baseUrlServidor: "http://172.31.255.1/api" },
    ],
    [
      "plain http on localhost",
      "baseUrlServidor=http://localhost:1420/api",
      { baseUrlServidor: "http://localhost:1420/api" },
    ],
    ["plain http on ::1", "baseUrlServidor=http://[::1]:3000/api", { baseUrlServidor: "http://[::1]:3000/api" }],
    ["a long session is capped at 1440", "timeoutSessaoMinutos=5000", { timeoutSessaoMinutos: 1440 }],
    ["a fractional session stays", "timeoutSessaoMinutos=90.5", { timeoutSessaoMinutos: 90.5 }],
    [
      "zero, negative or a word leave the default",
      "timeoutSessaoMinutos=0\ntimeoutSessaoMinutos=-5\ntimeoutSessaoMinutos=muito",
      {},
    ],
    [
      "boolean words and numbers",
      "exibirBarraCota=off\nhabilitarBeepSonoro=0\nexibirPainelLateral=1\nexibirUltimasProvas='sim'\npreferenciasAlertasSom=NÃO",
      {
        exibirBarraCota: false,
        habilitarBeepSonoro: false,
        exibirPainelLateral: true,
        exibirUltimasProvas: true,
        preferenciasAlertasSom: false,
      },
    ],
    [
      "a later entry replaces an earlier one",
      "exibirBarraCota=true\nexibirBarraCota=false",
      { exibirBarraCota: false },
    ],
    [
      "comments, unknown keys and keys with inner blanks are ignored",
      "# c\n; c\n  // c\nchaveDesconhecida=1\nexibir barra cota=1\ntema.extra=revista",
      {},
    ],
    [
      "dotted appearance keys: a colour followed by a comment, upper case, canonical names",
      "aparencia.paleta.primaria = #ABC ; cor da marca\nAparência.Paleta.PRIMARIA_ESCURA=#112233\naparencia.logos.cabecalho = logos/topo.PNG\naparencia.imagemFundo = fundo/bg.webp",
      {
        aparencia: {
          paleta: { primaria: "#abc", primariaEscura: "#112233" },
          logos: { cabecalho: "logos/topo.PNG" },
          imagemFundo: "fundo/bg.webp",
        },
      },
    ],
    [
      "the JSON form keeps value types and validates the same way",
      '{"tema":"Revista","aparencia":{"Paleta":{"destaque":" #FFAA00 "},"logos":{"login":" marca.gif "}},"timeoutSessaoMinutos":"120","exibirBarraCota":1}',
      {
        tema: "revista",
        aparencia: { paleta: { destaque: "#ffaa00" }, logos: { login: "marca.gif" } },
        timeoutSessaoMinutos: 120,
        exibirBarraCota: true,
      },
    ],
  ])("%s", (_name, text, expected) => {
    expect(parseConfigText(text)).toEqual(expected);
  });

  // The native preference writer tells JSON apart after the same trim.
  it.each(["\u00a0", "\u2028", "\u2029", "\ufeff", "\u3000", "\u00a0\r\n\u2028"])(
    "JSON led and followed by Unicode white space %j",
    (space) => {
      expect(parseConfigText(`${space}{"tema":"revista"}${space}`)).toEqual({ tema: "revista" });
    },
  );
});

describe("parseConfigText refuses", () => {
  it.each<[string, string]>([
    ["a\u0000b", "Arquivo contém bytes nulos ou binários ilegíveis"],
    ["tema=1", "tema deve ser orvane, classico ou revista"],
    ["tema=azul", "Tema desconhecido: azul"],
    ['{"tema":"Azul"}', `${JSON_PREFIX}Tema desconhecido: Azul`],
    ["# comentário\n\nsem delimitador", `Linha 3 inválida sem delimitador '=': "sem delimitador"`],
    ["\n\n   = valor", "Linha 3 possui chave vazia antes de '='"],
    ["exibirBarraCota=2", "Valor booleano numérico inválido: 2"],
    ["exibirBarraCota=talvez", 'Valor booleano desconhecido ou inválido: "talvez"'],
    ['{"exibirBarraCota":null}', `${JSON_PREFIX}Tipo inválido para valor booleano: object`],
    ['{"exibirBarraCota":[true]}', `${JSON_PREFIX}Tipo inválido para valor booleano: object`],
    ["baseUrlServidor=", "baseUrlServidor não pode ser vazio ou nulo"],
    ['baseUrlServidor="null"', "baseUrlServidor não pode ser vazio ou nulo"],
    ["baseUrlServidor=servidor-central", 'baseUrlServidor inválido: "servidor-central"'],
    [
      "baseUrlServidor=ftp://central.example.org/api",
      'Protocolo inválido em baseUrlServidor: "ftp:". Utilize HTTPS ou HTTP.',
    ],
    ...["correcao.example.org", "10.example.com", "192.168.1.1.example.com", "172.32.0.1", "11.0.0.1"].map(
      (host): [string, string] => [
        `baseUrlServidor=http://${host}/api`,
        `Transporte inseguro HTTP rejeitado para o servidor remoto "${host}". Conexões com o servidor central exigem HTTPS para proteção de credenciais.`,
      ],
    ),
    ["aparencia.paleta.roxo=#123", "Cor de aparência desconhecida: roxo"],
    ["aparencia.paleta.primaria=azul", "Cor inválida: aparencia.paleta.primaria"],
    ["aparencia.paleta.primaria=#12345", "Cor inválida: aparencia.paleta.primaria"],
    ["aparencia.fonte=x", "Chave de aparência inválida: aparencia.fonte"],
    ["aparencia.paleta=#fff", "Chave de aparência inválida: aparencia.paleta"],
    ["aparencia.logos.rodape=a.png", "Marca desconhecida: rodape"],
    ["aparencia.imagemFundo=", "Imagem deve ser um caminho relativo não vazio"],
    [
      '{"aparencia":{"paleta":{"primaria":"#fff"}},"aparencia.imagemFundo":"a.png"}',
      `${JSON_PREFIX}Não misture objeto aparencia com chaves pontuadas`,
    ],
    ['{"aparencia":[]}', `${JSON_PREFIX}aparencia deve ser um objeto`],
    ['{"aparencia":{"paleta":[]}}', `${JSON_PREFIX}aparencia.paleta deve ser um objeto`],
    ['{"aparencia":{"logos":"x.png"}}', `${JSON_PREFIX}aparencia.logos deve ser um objeto`],
    ['{"aparencia":{"fonte":"x"}}', `${JSON_PREFIX}Campo de aparência desconhecido: fonte`],
    ['{"aparencia":{"imagemFundo":3}}', `${JSON_PREFIX}Imagem deve ser um caminho relativo não vazio`],
  ])("%j", (text, message) => {
    expect(() => parseConfigText(text)).toThrow(new Error(message));
  });

  it("JSON nested deeper than 256 levels, before parsing it; brackets inside strings do not count", () => {
    const nested = (levels: number) => `{"outra":${"[".repeat(levels - 1)}${"]".repeat(levels - 1)},"tema":"revista"}`;
    expect(parseConfigText(nested(256))).toEqual({ tema: "revista" });
    expect(() => parseConfigText(nested(257))).toThrow(new Error(`${JSON_PREFIX}JSON aninhado além de 256 níveis`));
    expect(() => parseConfigText(nested(20000))).toThrow(new Error(`${JSON_PREFIX}JSON aninhado além de 256 níveis`));
    expect(parseConfigText(`{"outra":"${"[{".repeat(500)}\\"","tema":"classico"}`)).toEqual({ tema: "classico" });
  });

  it("a JSON syntax error with the reader message behind the prefix", () => {
    expect(() => parseConfigText('{"tema": ')).toThrow(/^Sintaxe JSON corrompida em mirtande\.conf: .+/);
  });

  it.each([
    "../x.png",
    "/abs.png",
    "a\\b.png",
    "c:x.png",
    "a%20.png",
    "a.png?x",
    "a.png#x",
    "a//b.png",
    "./a.png",
    "a/./b.png",
    "a.bmp",
    "a\u0007.png",
    "png",
  ])("the image path %j", (path) => {
    const text = JSON.stringify({ aparencia: { imagemFundo: path } });
    expect(() => parseConfigText(text)).toThrow(new Error(JSON_PREFIX + BAD_IMAGE));
  });
});

describe("buildConfigResult", () => {
  it("gives the defaults with the label passed in for a blank text", () => {
    const r = buildConfigResult("  \n", "mirtande.conf (appdata)", "/dados/mirtande.conf");
    expect(r).toMatchObject({
      source: "mirtande.conf (appdata)",
      sourcePath: "/dados/mirtande.conf",
      isOverridden: false,
    });
    expect(r.config).toEqual(DEFAULT_CONFIG);
    expect(r.rawOverrides).toBeUndefined();
  });

  it('falls back to source "default" when the text sets no recognised key', () => {
    const r = buildConfigResult("# só comentários\nchave=1", "mirtande.conf (appdata)", "/x/mirtande.conf");
    expect(r).toMatchObject({ source: "default", isOverridden: false, rawOverrides: {} });
    expect(r.config).toEqual(DEFAULT_CONFIG);
  });

  it("overlays the recognised keys on the defaults", () => {
    const r = buildConfigResult(
      "tema=revista\nbaseUrlServidor=https://hml.example.org/api",
      "mirtande.conf (portátil)",
    );
    expect(r.source).toBe("mirtande.conf (portátil)");
    expect(r.isOverridden).toBe(true);
    expect(r.rawOverrides).toEqual({ tema: "revista", baseUrlServidor: "https://hml.example.org/api" });
    expect(r.config).toEqual({ ...DEFAULT_CONFIG, tema: "revista", baseUrlServidor: "https://hml.example.org/api" });
    expect(r.environment).toBe("Homologação");
    expect(r.sourcePath).toBeUndefined();
  });

  it("throws for a broken file, keeping the parser error as its cause, even with options", () => {
    let caught: unknown;
    try {
      buildConfigResult("exibirBarraCota=talvez", "x", undefined, { requireHttpsForRemote: false });
    } catch (err) {
      caught = err;
    }
    expect(caught).toBeInstanceOf(Error);
    expect((caught as Error).message).toBe(INVALID_CONFIG_MESSAGE);
    expect(((caught as Error).cause as Error).message).toBe('Valor booleano desconhecido ou inválido: "talvez"');
  });
});

describe("environment label", () => {
  it.each<[string, boolean, string]>([
    ["http://localhost:1420/api", true, "Desenvolvimento"],
    ["https://127.0.0.1:47443/api", false, "Desenvolvimento"],
    ["https://HOMOLOGACAO.example.org/api", true, "Homologação"],
    ["https://central-hml.example.org/api", true, "Homologação"],
    ["https://staging.example.org/api", true, "Homologação"],
    ["http://192.168.0.2/api", true, "Homologação"],
    ["https://central.example.org/api/v10.2", true, "Homologação"],
    ["https://central.example.org/api", true, "Override"],
    ["https://central.example.org/api", false, "Produção"],
  ])("%s (overridden: %s) is %s", (url, overridden, label) => {
    expect(environmentOf(url, overridden)).toBe(label);
  });
});

describe("key and value helpers", () => {
  it.each<[unknown, number]>([
    [30, 30],
    ["45", 45],
    [5000, 1440],
    [0, 480],
    [-1, 480],
    ["abc", 480],
    [null, 480],
    [Number.POSITIVE_INFINITY, 480],
  ])("sessionTimeoutMinutes(%j) is %d", (value, minutes) => {
    expect(sessionTimeoutMinutes(value)).toBe(minutes);
  });

  it('canonical keys drop accents, "_" and "-" but keep inner blanks', () => {
    expect(canonicalConfigKey(" Exigir-Anuência_Supervisor ")).toBe("exigiranuenciasupervisor");
    expect(canonicalConfigKey("exibir barra cota")).toBe("exibir barra cota");
  });
});
