// @vitest-environment jsdom
import { readFileSync } from "node:fs";
import path from "node:path";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { ConfigLoadingScreen } from "./ConfigErrorScreen";
import { APP_VERSION } from "./shell/Header";

/** The markup as the browser reads it: whitespace between elements and around text does not draw. */
function normalised(html: string): string {
  const host = document.createElement("div");
  host.innerHTML = html;
  const walk = (node: Node) => {
    for (const child of Array.from(node.childNodes)) {
      if (child.nodeType === Node.COMMENT_NODE) child.remove();
      else if (child.nodeType === Node.TEXT_NODE) {
        const text = (child.textContent ?? "").replace(/\s+/g, " ").trim();
        if (text) child.textContent = text;
        else child.remove();
      } else walk(child);
    }
  };
  walk(host);
  return host.innerHTML;
}

describe("start screen", () => {
  it("the document draws before any script exactly what the web client's first screen renders", () => {
    const page = readFileSync(path.join(__dirname, "..", "index.html"), "utf8").replaceAll(
      "%APP_VERSION%",
      APP_VERSION,
    );
    const root = new DOMParser().parseFromString(page, "text/html").getElementById("root")!;
    expect(normalised(root.innerHTML)).toBe(normalised(renderToStaticMarkup(<ConfigLoadingScreen />)));
    expect(root.textContent).toContain("Carregando configuração...");
    // the page's one script is the small starter; the web client follows the first frame
    expect(page).toMatch(/<script type="module" src="\.\/start\.ts"><\/script>/);
  });
});
