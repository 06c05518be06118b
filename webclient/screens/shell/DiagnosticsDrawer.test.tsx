// @vitest-environment jsdom
// The diagnostics drawer over the real database hook: the counts it shows are
// those of the database when it opens, not those read when the shell started.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterAll, afterEach, beforeAll, expect, it } from "vitest";
import { run, startStation, type Station } from "../../database/test/station";
import { SOURCE_DEFAULT } from "../../services/config/ExternalConfig";
import { DEFAULT_CONFIG } from "../../services/theme/ThemeCatalog";
import { DiagnosticsDrawer } from "./DiagnosticsDrawer";

let station: Station;
beforeAll(async () => {
  station = await startStation();
});
afterAll(() => station?.stop());
afterEach(cleanup);

const configResult = {
  config: DEFAULT_CONFIG,
  environment: "Desenvolvimento" as const,
  source: SOURCE_DEFAULT,
  isOverridden: false,
};

/** The shell's part of it: the database hook lives on while the drawer opens and closes. */
function Shell() {
  const database = station.layer.useDatabase();
  const [shown, setShown] = useState(false);
  return (
    <>
      <p data-testid="estado">{database.status}</p>
      <button type="button" onClick={() => setShown((s) => !s)}>
        alternar
      </button>
      {shown && (
        <DiagnosticsDrawer database={database} configResult={configResult} reloadConfig={() => {}} technician={null} />
      )}
    </>
  );
}

it("reads the statistics each time it opens", async () => {
  render(<Shell />);
  await waitFor(() => expect(screen.getByTestId("estado").textContent).toBe("connected"));
  const db = (await station.layer.initDatabase())!;
  await run(
    db,
    "INSERT INTO configuracoes_locais (chave, valor, atualizado_em) VALUES ('a', '1', 'x'), ('b', '2', 'x')",
    "INSERT INTO disciplinas (id, codigo, nome, total_questoes) VALUES ('d1', '12', 'Língua Portuguesa', 3)",
  );
  const toggle = screen.getByRole("button", { name: "alternar" });
  fireEvent.click(toggle);
  await waitFor(() => expect(screen.getByTestId("pilula-sqlite").textContent).toBe("SQLite: Conectado (3 reg)"));
  expect(screen.getByText("Disciplinas").nextElementSibling?.textContent).toBe("1");
  expect(screen.getByText("Configurações Locais").nextElementSibling?.textContent).toBe("2");

  // closed and opened again after more rows arrived: the new counts, without pressing "Sincronizar Banco"
  fireEvent.click(toggle);
  await run(db, "INSERT INTO configuracoes_locais (chave, valor, atualizado_em) VALUES ('c', '3', 'x')");
  fireEvent.click(toggle);
  await waitFor(() => expect(screen.getByTestId("pilula-sqlite").textContent).toBe("SQLite: Conectado (4 reg)"));
  expect(screen.getByTestId("estado").textContent).toBe("connected");
});
