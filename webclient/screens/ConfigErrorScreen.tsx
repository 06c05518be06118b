// What the page shows before the configuration is loaded, and instead of the
// application when the configuration file cannot be used.
import { HEADER_CLASSES, HeaderBrand } from "./shell/Header";
import { FOOTER_BUTTON_CLASSES, FOOTER_CLASSES, MAIN_CLASSES, SHELL_FRAME_CLASSES } from "./shell/frame";

/**
 * The start screen: the shell's frame (background, header with the brand and
 * the version, footer) around the loading line. The page's document draws the
 * same markup before any script runs (index.html), and the shell then takes
 * over the same frame.
 */
export function ConfigLoadingScreen() {
  return (
    <div className={SHELL_FRAME_CLASSES}>
      <header className={HEADER_CLASSES}>
        <HeaderBrand />
      </header>
      <main className={MAIN_CLASSES}>
        <p role="status" data-testid="config-loading" className="text-center text-brand-muted">
          Carregando configuração...
        </p>
      </main>
      <footer className={FOOTER_CLASSES}>
        <span aria-hidden="true" className={FOOTER_BUTTON_CLASSES}>
          Diagnóstico Técnico
        </span>
      </footer>
    </div>
  );
}

export function ConfigErrorScreen({ message }: { message: string }) {
  return (
    <main className="flex min-h-screen items-center justify-center p-8">
      <p role="alert" data-testid="config-error" className="max-w-xl text-center text-lg text-red-700">
        {message}
      </p>
    </main>
  );
}

export default ConfigErrorScreen;
