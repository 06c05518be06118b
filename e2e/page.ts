// Small page helpers the window tests share: reading the page and acting on it
// through WebDriver as a user would.
import type { Station } from "./driver";

/** Whether an element matches `selector`. */
export const exists = (s: Station, selector: string) =>
  s.execute<boolean>("return !!document.querySelector(arguments[0])", selector);

/** Whether the page's visible text holds `text`. */
export const hasText = (s: Station, text: string) =>
  s.execute<boolean>("return document.body.innerText.includes(arguments[0])", text);

/** Focuses the field, selects what it holds and types `text` over it. */
export async function fill(s: Station, selector: string, text: string) {
  await s.execute("const el = document.querySelector(arguments[0]); el.focus(); el.select();", selector);
  await s.type(selector, text);
}

/** Clicks the button whose text is exactly `name` inside `within`; throws when there is none. */
export async function clickButton(s: Station, name: string, within = "body") {
  const clicked = await s.execute<boolean>(
    `const b = [...document.querySelector(arguments[0]).querySelectorAll("button")].find((x) => x.textContent.trim() === arguments[1]);
     if (!b) return false; b.click(); return true;`,
    within,
    name,
  );
  if (!clicked) throw new Error(`button not found: ${name}`);
}

/** Keys pressed one by one, each its own action, at least 60 ms apart (as slow as a person). */
export async function press(s: Station, ...keys: string[]) {
  for (const k of keys) {
    await new Promise((r) => setTimeout(r, 60));
    await s.actions([
      {
        type: "key",
        id: "teclado",
        actions: [
          { type: "keyDown", value: k },
          { type: "keyUp", value: k },
        ],
      },
    ]);
  }
}
