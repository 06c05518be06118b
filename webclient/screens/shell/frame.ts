// The classes of the shell's frame that the page's start screen draws too,
// so that the shell takes over the start screen without a visible change.
export const SHELL_FRAME_CLASSES = "theme-shell flex flex-col min-h-screen";
export const MAIN_CLASSES = "mx-auto flex w-full max-w-[80rem] flex-1 flex-col gap-4 p-6";
export const FOOTER_CLASSES = "flex justify-center border-t border-brand-border bg-brand-surface px-6 py-2";
export const FOOTER_BUTTON_CLASSES = "rounded px-3 py-1 text-sm text-brand-muted hover:bg-brand-surface-hover";
