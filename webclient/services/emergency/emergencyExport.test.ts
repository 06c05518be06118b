// The emergency export from the web client through the headless native core:
// the order of the checks (nothing native is called before they pass), the
// values that reach the command, and the busy operation held exactly while
// the command runs, on success and on failure.
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startStation, type Station } from "../../database/test/station";
import type { DatabaseHandle } from "../../database/types";
import { hashPassword } from "../central/passwords";

const h = vi.hoisted(() => ({ log: [] as string[], restart: false }));

vi.mock("../update", () => ({
  registerBusyOperation: (name: string) => {
    if (h.restart) throw new Error("Reinício para atualização em andamento. Aguarde a aplicação reabrir.");
    h.log.push(`busy ${name}`);
    return () => h.log.push(`release ${name}`);
  },
}));

import {
  CREDENTIALS_REQUIRED,
  DESKTOP_REQUIRED,
  DESTINATION_REQUIRED,
  describeMediaStatus,
  runEmergencyExport,
  type EmergencyExportRequest,
} from "./emergencyExport";

const APP_ID = "br.org.orvane.mirtande";
const SERVER = "https://central.exemplo.test/api";
const ADMIN = { cpf: "84629013598", senha: " senha com brancos " };

let station: Station;
let db: DatabaseHandle;
const out = mkdtempSync(path.join(tmpdir(), "mx-export-"));

beforeAll(async () => {
  const configHome = mkdtempSync(path.join(tmpdir(), "mx-export-home-"));
  mkdirSync(path.join(configHome, APP_ID), { recursive: true });
  writeFileSync(path.join(configHome, APP_ID, "mirtande.conf"), `baseUrlServidor=${SERVER}\n`);
  station = await startStation(configHome);
  db = await station.layer.initDatabase();
  const until = new Date(Date.now() + 86_400_000).toISOString();
  await db.execute(
    "INSERT INTO usuarios (id, cpf, nome, email, perfil, senha_hash, ativo, criado_em, autorizacao_offline_ate, servidor_url) VALUES ('adm', ?, 'Ana Admin', 'a@x', 'Administrador', ?, 1, ?, ?, ?)",
    [ADMIN.cpf, await hashPassword(ADMIN.senha), new Date().toISOString(), until, SERVER],
  );
});
afterAll(async () => {
  await station?.stop();
});

beforeEach(() => {
  h.log = [];
  h.restart = false;
  station.hook = async (cmd, args, forward) => {
    h.log.push(`call ${cmd} ${JSON.stringify(args)}`);
    try {
      return await forward();
    } finally {
      h.log.push("settled");
    }
  };
});

async function failureOf(request: EmergencyExportRequest): Promise<string> {
  try {
    await runEmergencyExport(request);
  } catch (e) {
    expect(e).toBeInstanceOf(Error);
    return (e as Error).message;
  }
  throw new Error("expected a failure");
}

const creds = (login: string, senha: string) => ({ login, senha });

describe("runEmergencyExport", () => {
  it.each<[string, EmergencyExportRequest, string]>([
    ["no credentials", { destinationPath: "" }, CREDENTIALS_REQUIRED],
    [
      "a CPF of blanks (checked before the destination)",
      { destinationPath: " ", supervisorCredentials: creds("  ", "x") },
      CREDENTIALS_REQUIRED,
    ],
    ["an empty password", { destinationPath: "/tmp/x", supervisorCredentials: creds("1", "") }, CREDENTIALS_REQUIRED],
    ["a blank destination", { destinationPath: " \t", supervisorCredentials: creds("1", " ") }, DESTINATION_REQUIRED],
  ])("refuses %s before anything native", async (_name, request, text) => {
    expect(await failureOf(request)).toBe(text);
    expect(h.log).toEqual([]);
  });

  it("refuses outside the native window and while a restart is pending, calling nothing", async () => {
    const request = { destinationPath: "/tmp/x", supervisorCredentials: creds("1", "2") };
    const w = globalThis as unknown as { window: Record<string, unknown> };
    const internals = w.window.__MIRTANDEX_INTERNALS__;
    delete w.window.__MIRTANDEX_INTERNALS__;
    try {
      expect(await failureOf(request)).toBe(DESKTOP_REQUIRED);
    } finally {
      w.window.__MIRTANDEX_INTERNALS__ = internals;
    }
    h.restart = true;
    expect(await failureOf(request)).toBe("Reinício para atualização em andamento. Aguarde a aplicação reabrir.");
    expect(h.log).toEqual([]);
  });

  it("exports with the destination and CPF trimmed and the password as typed, busy only while the command runs", async () => {
    const folder = path.join(out, "ok");
    mkdirSync(folder);
    const result = await runEmergencyExport({
      destinationPath: `  ${folder}/ignorado.sqlite  `,
      supervisorCredentials: creds(` ${ADMIN.cpf} `, ADMIN.senha),
    });
    expect(h.log).toEqual([
      "busy export",
      `call export_emergency_database ${JSON.stringify({ destinationPath: `${folder}/ignorado.sqlite`, cpf: ADMIN.cpf, senha: ADMIN.senha })}`,
      "settled",
      "release export",
    ]);
    expect(result.success).toBe(true);
    expect(result.supervisor).toMatchObject({ nome: "Ana Admin", perfil: "Administrador" });
    expect(path.dirname(result.destinationPath)).toBe(folder);
    const bytes = readFileSync(result.destinationPath);
    expect(result.sha256).toBe(createHash("sha256").update(bytes).digest("hex"));
  });

  it("passes the command's failure text on as an Error and still releases the busy operation", async () => {
    const message = await failureOf({
      destinationPath: path.join(out, "nada", "x.sqlite"),
      supervisorCredentials: creds(ADMIN.cpf, ADMIN.senha.trim()),
    });
    expect(message).toBe("Credenciais inválidas.");
    expect(h.log[0]).toBe("busy export");
    expect(h.log.slice(2)).toEqual(["settled", "release export"]);
  });
});

describe("describeMediaStatus", () => {
  it.each([
    ["mirtande.conf (portátil)", true],
    ["armazenamento (portátil)", true],
    ["mirtande.conf (appdata)", false],
    ["mirtande.conf (PORTÁTIL)", false],
  ])("%s → portable %s", (label, portable) => {
    expect(describeMediaStatus(label)).toMatchObject({ isLiveUsbPortable: portable, configPath: label });
  });

  it("without a label describes the installed environment", () => {
    expect(describeMediaStatus(undefined)).toEqual({
      isLiveUsbPortable: false,
      description: "Ambiente Padrão Instalado: Operando no diretório do usuário local.",
    });
    expect(describeMediaStatus("x (portátil)").description).toBe(
      "Ambiente Portátil LiveUSB Ativo: Operando com dados e catálogos locais da mídia removível.",
    );
  });
});
