import { useEffect, useState } from "react";
import { isDesktopRuntime } from "./services/bridge/core";
import { MarcaInstituicao, ThemeImageWarning } from "./services/theme/MarcaInstituicao";

export const APP_TITLE = "Sistema de Correção Orvane";
export const APP_VERSION = __APP_VERSION__;

export default function App() {
  const [desktop, setDesktop] = useState(false);
  useEffect(() => setDesktop(isDesktopRuntime()), []);
  return (
    <main className="theme-shell flex min-h-screen flex-col" data-testid="app-shell">
      <header className="theme-header flex items-center justify-between px-6 py-3">
        <div className="flex items-center gap-4">
          <MarcaInstituicao role="cabecalho" />
          <h1 className="text-lg font-semibold">{APP_TITLE}</h1>
        </div>
        <span className="text-xs opacity-80" data-testid="app-version">
          v{APP_VERSION}
        </span>
      </header>
      <ThemeImageWarning />
      <section className="flex flex-1 items-center justify-center p-8">
        <p className="text-brand-muted" data-testid="runtime-kind">
          {desktop ? "Estação de correção pronta." : "Abra o aplicativo da estação para corrigir."}
        </p>
      </section>
    </main>
  );
}
