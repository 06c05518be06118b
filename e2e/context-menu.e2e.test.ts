// The window's context menu never offers navigation: a reload or a step back
// would throw away typed grades and the in-memory lock-outs. Text fields keep
// their editing entries. The right click is a real X pointer event (xdotool).
import { execFileSync } from "node:child_process";
import { describe, expect, it, onTestFinished } from "vitest";
import { startStation, type Station } from "./driver";

const NAVIGATION = ["GO_BACK", "GO_FORWARD", "STOP", "RELOAD"];

async function rightClickOn(station: Station, selector: string): Promise<string[]> {
  const before = station.output().split("menu de contexto:").length;
  const rect = await station.windowRect();
  const spot = await station.execute<{ x: number; y: number }>(
    `const r = document.querySelector(arguments[0]).getBoundingClientRect();
     return { x: Math.round(r.left + Math.min(20, r.width / 2)), y: Math.round(r.top + r.height / 2) };`,
    selector,
  );
  execFileSync("xdotool", ["mousemove", "--sync", String(rect.x + spot.x), String(rect.y + spot.y), "click", "3"]);
  const line = await station.waitFor(
    async () => {
      const parts = station.output().split("menu de contexto:");
      return parts.length > before ? parts[parts.length - 1].split("\n")[0].trim() : null;
    },
    10000,
    "the context menu",
  );
  return line.split(" ").filter(Boolean);
}

async function stationWithField(): Promise<Station> {
  const station = await startStation();
  onTestFinished(() => station.stop());
  await station.waitFor(() => station.text('[data-testid="app-shell"] h1'), 30000, "the shell");
  // A plain text field, as every form of the station has.
  await station.execute(
    `const input = document.createElement("input");
     input.id = "campo-menu"; input.value = "texto"; input.style.width = "200px";
     document.querySelector('[data-testid="app-shell"]').prepend(input);`,
  );
  return station;
}

describe("the window's context menu", () => {
  it("offers no navigation entry on the page; a text field keeps cut, copy and paste", async () => {
    const station = await stationWithField();
    const page = await rightClickOn(station, "h1");
    for (const entry of NAVIGATION) expect(page).not.toContain(entry);
    await station.screenshot("menu-contexto-pagina");
    execFileSync("xdotool", ["key", "Escape"]);
    const field = await rightClickOn(station, "#campo-menu");
    expect(field).toEqual(expect.arrayContaining(["CUT", "COPY", "PASTE"]));
    for (const entry of NAVIGATION) expect(field).not.toContain(entry);
    await station.screenshot("menu-contexto-campo");
    execFileSync("xdotool", ["key", "Escape"]);
  });
});
