// The screens behind the sign-in load from their own files of the build: in
// the real window, a grading screen whose code fails to load (the test build's
// hook makes the next load fail once) shows the failure with "Tentar
// novamente", and the retry brings the screen. Screenshots go to e2e/output/.
import { afterAll, describe, expect, it } from "vitest";
import { SimScope } from "../tools/central-simulator/control";
import { startStation, type Station, stationHome } from "./driver";

const ANA = { cpf: "52998224725", senha: "corretor123" };
const sim = new SimScope();
let s: Station | undefined;
afterAll(async () => {
  await s?.stop();
});

const exists = (selector: string) => s!.execute<boolean>("return !!document.querySelector(arguments[0])", selector);

describe("screens loaded on first use in the station window", () => {
  it("a grading screen whose code fails to load says so and loads on Tentar novamente", async () => {
    s = await startStation({ configHome: stationHome("screen-loading", sim.baseUrl()).configHome });
    await s.setWindowRect({ width: 1280, height: 800 });
    await s.waitFor(() => exists("#login-cpf"), 30_000, "the sign-in card");
    await s.screenshot("carga-telas-01-entrada");
    expect(await s.execute("return window.__MIRTANDEX_TEST__.telas.falharProximaCarga('correcao-presencial')")).toBe(
      true,
    );
    for (const [field, value] of [
      ["#login-cpf", ANA.cpf],
      ["#login-senha", ANA.senha + "\uE007"],
    ]) {
      await s.execute("const el = document.querySelector(arguments[0]); el.focus(); el.select();", field);
      await s.type(field, value);
    }
    const failure = await s.waitFor(
      () => s!.text('[data-testid="falha-carga-tela"]'),
      60_000,
      "the load failure of the in-person screen",
    );
    expect(failure).toContain("Não foi possível carregar a correção presencial.");
    expect(await s.execute("return document.activeElement && document.activeElement.textContent")).toBe(
      "Tentar novamente",
    );
    await s.screenshot("carga-telas-02-falha");
    await s.actions([
      {
        type: "key",
        id: "teclado",
        actions: [
          { type: "keyDown", value: "\uE007" },
          { type: "keyUp", value: "\uE007" },
        ],
      },
    ]);
    await s.waitFor(() => exists('[data-testid="painel-presencial"]'), 30_000, "the in-person screen");
    expect(await exists('[data-testid="falha-carga-tela"]')).toBe(false);
    await s.screenshot("carga-telas-03-recuperada");
  });
});
