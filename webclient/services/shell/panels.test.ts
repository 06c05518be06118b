import { describe, expect, it } from "vitest";
import { applyPanelRequest, initialPanelState, panelButtons, shownPanel } from "./panels";
import { identityScope, sessionTimeoutText, supervisionConnection, vaultKey } from "./session";
import { supervisionPermissionWithoutCentral } from "./supervisionPermission";

const SPECIAL = ["Abrir correção especial"];
const DIST = ["Abrir distribuição dos corretores"];

describe("panels by profile", () => {
  it.each([
    ["Pedagogo", "especial", ["Abrir distribuição regular"]],
    ["Coordenador", "especial", ["Abrir distribuição regular", ...DIST]],
    ["Coordenador de Disciplina", "especial", ["Abrir distribuição regular", ...DIST]],
    ["Chefe de Banca", "correcao", [...SPECIAL, ...DIST]],
    ["Supervisor", "correcao", [...SPECIAL, ...DIST]],
    ["Administrador", "correcao", DIST],
    ["Corretor", "correcao", []],
    ["Suporte de Informática", "correcao", []],
  ])("%s starts on %s with buttons %j", (perfil, panel, buttons) => {
    const state = initialPanelState(perfil);
    expect(shownPanel(perfil, state)).toBe(panel);
    expect(panelButtons(perfil, state).map((b) => b.label)).toEqual(buttons);
  });

  it("moves between panels as each request says", () => {
    const perfil = "Coordenador";
    let state = applyPanelRequest("regular");
    expect(shownPanel(perfil, state)).toBe("correcao");
    expect(panelButtons(perfil, state).map((b) => b.label)).toEqual([...SPECIAL, ...DIST]);
    state = applyPanelRequest("distribuicao");
    expect(shownPanel(perfil, state)).toBe("distribuicao");
    expect(panelButtons(perfil, state).map((b) => b.label)).toEqual([...SPECIAL, "Abrir correção regular"]);
    state = applyPanelRequest("especial");
    expect(shownPanel(perfil, state)).toBe("especial");
    // a profile outside the special list never sees the queue
    expect(shownPanel("Administrador", applyPanelRequest("especial"))).toBe("correcao");
  });
});

describe("session-derived values", () => {
  it.each([
    [480, "480 min (8h)"],
    [90, "90 min (1h 30m)"],
    [45, "45 min"],
    [60, "60 min (1h)"],
    [90.5, "90.5 min (1h 30m)"],
    [1440, "1440 min (24h)"],
    [0.5, "0.5 min"],
  ])("time-out %s reads %s", (m, text) => {
    expect(sessionTimeoutText(m)).toBe(text);
  });

  const sessao = {
    id: "s1",
    usuario_id: "u1",
    token: "tok",
    versao: 2,
    representacao_id: null,
    servidor_url: "https://c.example/api/",
  };

  it("builds the identity scope from user, session, representation and servers", () => {
    expect(identityScope("u1", sessao, "https://c.example/api")).toBe(
      JSON.stringify(["u1", "s1", 2, null, "https://c.example/api/", "https://c.example/api"]),
    );
    expect(identityScope(null, null, "b")).toBe(JSON.stringify([null, null, null, null, null, "b"]));
    expect(identityScope("u1", { ...sessao, versao: 3 }, "x")).not.toBe(identityScope("u1", sessao, "x"));
  });

  it("offers a supervision connection only online, with a token, on the configured server", () => {
    expect(supervisionConnection("u1", sessao, false, "https://c.example/api//")).toEqual({
      servidor: "https://c.example/api",
      token: "tok",
      usuario: "u1",
    });
    expect(supervisionConnection("u1", sessao, true, "https://c.example/api")).toBeNull();
    expect(supervisionConnection("u1", { ...sessao, token: "" }, false, "https://c.example/api")).toBeNull();
    expect(supervisionConnection("u1", sessao, false, "https://outro.example/api")).toBeNull();
  });

  it("keys the vault by owner, server and session", () => {
    expect(vaultKey(sessao)).toBe(JSON.stringify(["u1", "https://c.example/api/", "s1"]));
    expect(vaultKey({ ...sessao, id: null })).toBeNull();
    expect(vaultKey(null)).toBeNull();
  });

  it("supervision without the central: offline by profile, none without a connection", () => {
    const conn = { servidor: "s", token: "t" };
    for (const perfil of ["Administrador", "Chefe de Banca", "Supervisor"]) {
      expect(supervisionPermissionWithoutCentral(null, perfil, true)).toBe(true);
    }
    for (const perfil of ["Corretor", "Pedagogo", "Coordenador"]) {
      expect(supervisionPermissionWithoutCentral(null, perfil, true)).toBe(false);
    }
    expect(supervisionPermissionWithoutCentral(null, "Supervisor", false)).toBe(false);
    expect(supervisionPermissionWithoutCentral(conn, "Supervisor", false)).toBeNull();
  });
});
