// @vitest-environment jsdom
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ALERT_PREFERENCE_KEYS, saveAlertPreferences } from "../services/config/alertPreferences";
import type { AlertPreferences } from "../services/theme/ThemeCatalog";
import { currentConfig, fetchExternalConfig } from "../services/config/ExternalConfig";
import { clearAllNotices, getNotices } from "../services/notices";
import { startStation, type TestStation } from "../services/config/testStation";
import { AlertPreferencesPanel } from "./AlertPreferencesPanel";

const ALL_TRUE = Object.fromEntries(ALERT_PREFERENCE_KEYS.map((k) => [k, true])) as AlertPreferences;

let station: TestStation;
let conf = "";

beforeEach(async () => {
  station = await startStation({ portable: true });
  conf = station.write("midia/dados/mirtande.conf", "tema=revista\npreferenciasAlertasZero = nao # zeros\n");
  await fetchExternalConfig();
  clearAllNotices();
});

afterEach(async () => {
  cleanup();
  clearAllNotices();
  await station.stop();
});

function checkbox(label: string) {
  return screen.getByLabelText(label) as HTMLInputElement;
}

describe("AlertPreferencesPanel", () => {
  it("shows the switches from the configuration and saves them into the file", async () => {
    render(<AlertPreferencesPanel />);
    const toggle = screen.getByRole("button", { name: "Preferências de avisos" });
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(toggle);
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    expect(screen.getByRole("region", { name: "Preferências de avisos" })).toBeTruthy();
    expect(checkbox("Lançamento de zero no total da prova").checked).toBe(false);
    expect(checkbox("Som de supervisão").checked).toBe(true);

    fireEvent.click(checkbox("Som de supervisão"));
    fireEvent.click(screen.getByRole("button", { name: "Salvar preferências" }));
    await screen.findByText("Preferências salvas nesta estação.");

    expect(readFileSync(conf, "utf8")).toBe(
      "tema=revista\npreferenciasAlertasZero = false # zeros\npreferenciasAlertasSom=false\n" +
        "preferenciasAlertasVisuais=true\npreferenciasAlertasZeroDois=true\n" +
        "preferenciasAlertasDiscrepancia=true\npreferenciasAlertasMaxima=true\n",
    );
    expect(currentConfig().config.preferenciasAlertasSom).toBe(false);
    expect(currentConfig().config.tema).toBe("revista");

    // The new revision is current: a second save goes through.
    fireEvent.click(checkbox("Nota máxima no total da prova"));
    fireEvent.click(screen.getByRole("button", { name: "Salvar preferências" }));
    await waitFor(() => expect(readFileSync(conf, "utf8")).toContain("preferenciasAlertasMaxima=false"));
    expect(getNotices()).toEqual([]);
  });

  it("closing and reopening discards unsaved changes", () => {
    render(<AlertPreferencesPanel />);
    const toggle = screen.getByRole("button", { name: "Preferências de avisos" });
    fireEvent.click(toggle);
    fireEvent.click(checkbox("Prova discrepante"));
    expect(checkbox("Prova discrepante").checked).toBe(false);
    fireEvent.click(toggle);
    fireEvent.click(toggle);
    expect(checkbox("Prova discrepante").checked).toBe(true);
  });

  it("a file changed by another program is refused, shown and posted as an error notice", async () => {
    render(<AlertPreferencesPanel />);
    fireEvent.click(screen.getByRole("button", { name: "Preferências de avisos" }));
    writeFileSync(conf, "tema=classico\n");
    fireEvent.click(screen.getByRole("button", { name: "Salvar preferências" }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe("Não foi possível salvar as preferências.");
    expect(readFileSync(conf, "utf8")).toBe("tema=classico\n");
    expect(getNotices()).toEqual([
      {
        id: expect.stringMatching(/^erro:preferencias-alertas:\d+$/),
        mensagem: "Não foi possível salvar as preferências.",
        tipo: "erro",
      },
    ]);
  });
});

describe("saveAlertPreferences", () => {
  it("refuses anything but the six booleans before calling the native core", async () => {
    for (const bad of [{ ...ALL_TRUE, tema: true }, { ...ALL_TRUE, preferenciasAlertasSom: "sim" }, {}]) {
      await expect(saveAlertPreferences(bad as never)).rejects.toEqual(new Error("Preferências inválidas."));
    }
    expect(readFileSync(conf, "utf8")).toContain("tema=revista");
  });

  it("refuses outside the station window", async () => {
    const w = window as unknown as Record<string, unknown>;
    const internals = w.__MIRTANDEX_INTERNALS__;
    delete w.__MIRTANDEX_INTERNALS__;
    try {
      await expect(saveAlertPreferences(ALL_TRUE)).rejects.toEqual(
        new Error("Salvar preferências exige o aplicativo instalado."),
      );
    } finally {
      w.__MIRTANDEX_INTERNALS__ = internals;
    }
  });

  it("without any file in portable mode the new one is created in the storage folder", async () => {
    const created = path.join(station.media, "dados", "mirtande.conf");
    rmSync(conf);
    // The placeholder's revision is empty: it stands for "no file was read".
    expect((await fetchExternalConfig()).revision).toBe("");
    await saveAlertPreferences({ ...ALL_TRUE, preferenciasAlertasVisuais: false });
    expect(currentConfig()).toMatchObject({ source: "mirtande.conf (portátil)", sourcePath: created });
    expect(currentConfig().config.preferenciasAlertasVisuais).toBe(false);
    expect(readFileSync(created, "utf8")).toContain("preferenciasAlertasVisuais=false\n");
  });
});
