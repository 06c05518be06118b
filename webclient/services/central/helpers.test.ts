import { pbkdf2Sync } from "node:crypto";
import { describe, expect, it } from "vitest";
import {
  AuthBlockedError,
  ClockGuardError,
  CredentialRejectedError,
  StaleAuthResultError,
  apiBase,
  authFailureSummary,
  centralUrls,
  documentServiceBase,
  formatAuditLine,
  formatCpf,
  hasCpfLength,
  hashPassword,
  isBlockingAuthError,
  isValidCpf,
  isValidEmail,
  maskCpf,
  newPasswordProblem,
  serverMessage,
  serverOrigin,
  verifyPassword,
} from "./index";

describe("CPF", () => {
  it.each([
    ["529.982.247-25", true, true],
    ["52998224725", true, true],
    ["11111111111", false, true],
    ["52998224726", false, true],
    ["5299822472", false, false],
  ])("%s valid=%s length=%s", (cpf, valid, length) => {
    expect(isValidCpf(cpf)).toBe(valid);
    expect(hasCpfLength(cpf)).toBe(length);
  });

  it.each([
    ["", ""],
    ["123", "123"],
    ["1234", "123.4"],
    ["1234567", "123.456.7"],
    ["1234567890", "123.456.789-0"],
    ["12345678901234", "123.456.789-01"],
  ])("formats %s as %s", (digits, shown) => {
    expect(formatCpf(digits)).toBe(shown);
  });

  it("masks all but the last two digits", () => {
    expect(maskCpf("529.982.247-25")).toBe("***.***.***-25");
  });
});

describe("passwords", () => {
  it("hashes with bcrypt cost 10 and verifies bcrypt values of every prefix", async () => {
    const hash = await hashPassword("senha secreta");
    expect(hash).toMatch(/^\$2b\$10\$[./A-Za-z0-9]{53}$/);
    expect(await verifyPassword("senha secreta", hash)).toBe(true);
    expect(await verifyPassword("senha errada", hash)).toBe(false);
    expect(await verifyPassword("senha secreta", hash.replace("$2b$", "$2y$"))).toBe(true);
    expect(await verifyPassword("senha secreta", hash.replace("$2b$", "$2a$"))).toBe(true);
  });

  it("verifies pbkdf2 values and counts every anomaly as a wrong password", async () => {
    const salt = "a1b2c3d4";
    const derived = pbkdf2Sync("açaí", Buffer.from(salt, "hex"), 1000, 32, "sha256").toString("hex");
    expect(await verifyPassword("açaí", `pbkdf2$1000$${salt}$${derived.toUpperCase()}`)).toBe(true);
    for (const stored of [
      `pbkdf2$1000$${salt}$${derived.slice(2)}`,
      `pbkdf2$0$${salt}$${derived}`,
      `pbkdf2$1000$a1b2c$${derived}`,
      `pbkdf2$1000$${salt}$${derived}$extra`,
      `pbkdf2$-5$${salt}$${derived}`,
      "$2b$10$curto",
      "texto puro",
      "",
    ]) {
      expect(await verifyPassword("açaí", stored)).toBe(false);
    }
    expect(await verifyPassword("", `pbkdf2$1000$${salt}$${derived}`)).toBe(false);
  });

  it.each([
    ["abc\0def", "A nova senha contém um caractere inválido (NUL)."],
    ["abcde", "A nova senha deve conter pelo menos seis caracteres."],
    ["éééééé", undefined],
    ["é".repeat(37), "A nova senha deve conter no máximo 72 bytes em UTF-8."],
  ])("new password %j", (password, problem) => {
    expect(newPasswordProblem(password)).toBe(problem);
  });
});

describe("sign-in classification", () => {
  it.each([
    [new CredentialRejectedError(), true, "Credenciais rejeitadas pelo servidor central"],
    [new StaleAuthResultError("x"), true, "Falha na autenticação"],
    [
      new ClockGuardError("Relógio retrocedeu ou foi manipulado."),
      true,
      "Relógio retrocedeu; acesso offline bloqueado",
    ],
    ["url not allowed on the configured scope: http://x/", true, "Requisição bloqueada pelo escopo HTTP"],
    [new Error("Operação cancelada: ambiente de servidor alterado."), true, "Falha na autenticação"],
    [new Error("Falha na requisição HTTP para https://x: Connection refused"), false, "Falha na autenticação"],
    [
      new DOMException("Tempo limite de 8000 ms esgotado na requisição.", "TimeoutError"),
      false,
      "Falha na autenticação",
    ],
    [{ message: "scope" }, false, "Falha na autenticação"],
  ])("%s", (error, blocking, summary) => {
    expect(isBlockingAuthError(error)).toBe(blocking);
    expect(authFailureSummary(error)).toBe(summary);
  });

  it("keeps the kinds' hierarchy", () => {
    expect(new ClockGuardError()).toBeInstanceOf(AuthBlockedError);
    expect(new CredentialRejectedError().message).toBe("CPF ou senha inválidos");
  });
});

describe("texts of the central service", () => {
  it.each([
    [{ message: "  ", mensagem: "Falhou", error: "x" }, "Falhou"],
    [{ errors: { cpf: ["inválido", "curto"], outro: { x: "campo" } } }, "inválido curto campo"],
    [{ errors: [] }, undefined],
    ["texto", undefined],
    [null, undefined],
  ])("serverMessage(%j)", (body, message) => {
    expect(serverMessage(body)).toBe(message);
  });

  it("checks e-mails and shows only a server's origin", () => {
    expect(isValidEmail(" ana@orvane.test ")).toBe(true);
    expect(isValidEmail("ana@orvane")).toBe(false);
    expect(isValidEmail("a b@orvane.test")).toBe(false);
    expect(serverOrigin("https://central.orvane.test:8443/api/v1?x=1")).toBe("https://central.orvane.test:8443");
    expect(serverOrigin("central sem esquema")).toBe("Servidor configurado");
  });

  it("builds the audit line with the UTC time of day", () => {
    const at = new Date(Date.UTC(2026, 0, 1, 14, 3, 7, 123));
    expect(formatAuditLine("AuthService", ["Login online bem-sucedido", 3], at)).toBe(
      "[14:03:07.123][AuthService] Login online bem-sucedido 3",
    );
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(formatAuditLine("T", [{ a: 1 }, cyclic], at)).toBe('[14:03:07.123][T] {\n  "a": 1\n} [object Object]');
    expect(formatAuditLine("T", [new TypeError("x")], at)).toMatch(/^\[14:03:07\.123\]\[T\] TypeError: x\nStack: /);
  });
});

describe("central addresses", () => {
  it.each([
    ["https://c.test/api", "https://c.test/api", "https://c.test/api"],
    ["https://c.test/api/", "https://c.test/api", "https://c.test/api"],
    ["https://c.test/api/v1/", "https://c.test/api", "https://c.test/api"],
    ["https://c.test/api/v1//", "https://c.test/api/v1/", "https://c.test/api"],
    ["https://c.test", "https://c.test", "https://c.test/api"],
  ])("%s", (base, prime, documents) => {
    expect(apiBase(base)).toBe(prime);
    expect(documentServiceBase(base)).toBe(documents);
  });

  it("keeps the sign-in address as configured and strips slashes elsewhere", () => {
    expect(centralUrls.login("https://c.test/api/")).toBe("https://c.test/api//auth/login");
    expect(centralUrls.health("https://c.test/api//")).toBe("https://c.test/api/health");
    expect(centralUrls.examPayload("https://c.test/api/v1", "700081", 2)).toBe(
      "https://c.test/api/consultarListasCorrecao?idProvaEnvelope=700081&numAvaliador=2",
    );
  });
});
