// Keyboard guards shared by the viewer and the grading screens: what counts
// as an editable target, an open dialog, the "keep grades" key and the
// shortcuts that must never print, save or open the inspector over a scan.

const NON_TEXT_INPUTS = new Set(["radio", "checkbox", "button", "submit"]);

export function isEditableTarget(target: EventTarget | null | undefined): boolean {
  if (!target || typeof (target as Element).tagName !== "string") return false;
  const element = target as HTMLElement;
  if (element.isContentEditable) return true;
  const tag = element.tagName.toLowerCase();
  if (tag === "textarea" || tag === "select") return true;
  if (tag === "input") return !NON_TEXT_INPUTS.has(((element as HTMLInputElement).type || "text").toLowerCase());
  return false;
}

export function isDialogOpen(doc: Document = document): boolean {
  return doc.querySelector('[role="dialog"], [role="alertdialog"], [aria-modal="true"], dialog[open]') !== null;
}

export function isKeepGradesKey(event: Pick<KeyboardEvent, "key" | "ctrlKey" | "altKey" | "metaKey">): boolean {
  return (event.key === "m" || event.key === "M") && !event.ctrlKey && !event.altKey && !event.metaKey;
}

/** Ctrl/Meta+P or S (without Shift), F12, and Ctrl/Meta+Shift+I, J or C. */
export function isProtectedShortcut(event: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "shiftKey">): boolean {
  if (event.key === "F12") return true;
  if (!event.ctrlKey && !event.metaKey) return false;
  const key = event.key.toLowerCase();
  if (!event.shiftKey) return key === "p" || key === "s";
  return key === "i" || key === "j" || key === "c";
}
