// Every character the screens and services can put on screen must be one the
// station's own faces draw: Latin text in the system's DejaVu Sans (installed
// with the station) and the embedded Cabin Condensed headings. Pictographs
// such as emoji have no face on a plain Debian desktop and show as empty
// boxes; icons are drawn with the SVG set of screens/shell/icons.tsx instead.
import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

// Beyond Latin-1 and Latin Extended-A: the symbols in use, each checked
// against DejaVu Sans's character map.
const DRAWN = new Set([..."–—‘’“”•…·←→↑↓↺↻‹›−≠▾▸✓⚠⟳×"]);

function sources(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const file = path.join(folder, name);
    if (statSync(file).isDirectory()) return name === "test" ? [] : sources(file);
    return /\.(tsx?|css)$/.test(name) && !/\.test\.tsx?$/.test(name) ? [file] : [];
  });
}

describe("characters on screen", () => {
  it("uses no character the station's faces lack", () => {
    const root = path.resolve(__dirname, "..");
    const missing: string[] = [];
    for (const file of [...sources(path.join(root, "screens")), ...sources(path.join(root, "services"))]) {
      for (const char of readFileSync(file, "utf8")) {
        const code = char.codePointAt(0)!;
        if (code <= 0x17f || DRAWN.has(char)) continue;
        missing.push(`${path.relative(root, file)}: ${char} U+${code.toString(16).toUpperCase()}`);
      }
    }
    expect([...new Set(missing)]).toEqual([]);
  });
});
