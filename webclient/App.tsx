import { useEffect, useState } from "react";
import { isDesktopRuntime } from "./services/bridge/core";

export const APP_TITLE = "Sistema de Correção Orvane";
export const APP_VERSION = __APP_VERSION__;

export default function App() {
  const [desktop, setDesktop] = useState(false);
  useEffect(() => setDesktop(isDesktopRuntime()), []);
  return (
    <main className="flex min-h-screen flex-col" data-testid="app-shell">
      <header className="flex items-center justify-between bg-slate-800 px-6 py-3 text-white">
        <h1 className="text-lg font-semibold">{APP_TITLE}</h1>
        <span className="text-xs opacity-80" data-testid="app-version">
          v{APP_VERSION}
        </span>
      </header>
      <section className="flex flex-1 items-center justify-center p-8">
        <p className="text-slate-600" data-testid="runtime-kind">
          {desktop ? "Estação de correção pronta." : "Abra o aplicativo da estação para corrigir."}
        </p>
      </section>
    </main>
  );
}
