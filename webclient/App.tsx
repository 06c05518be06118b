import { useEffect, useState } from "react";
import { useDatabase } from "./database";
import { isDesktopRuntime } from "./services/bridge/core";
import { MarcaInstituicao, ThemeImageWarning } from "./services/theme/MarcaInstituicao";

export const APP_TITLE = "Sistema de Correção Orvane";
export const APP_VERSION = __APP_VERSION__;

/** State of the local database: every grade is written there first. */
function DatabaseStatusCard() {
  const { status, error, storageType, reload } = useDatabase();
  if (status === "connecting") {
    return (
      <p role="status" data-testid="database-status" className="text-brand-muted">
        Abrindo o banco de dados local...
      </p>
    );
  }
  if (status === "error") {
    return (
      <div role="alert" data-testid="database-status" className="flex flex-col items-center gap-3 text-red-700">
        <p>Não foi possível abrir o banco de dados local: {error}</p>
        <button
          type="button"
          onClick={() => void reload()}
          className="rounded border border-red-700 px-3 py-1 text-sm hover:bg-red-50"
        >
          Tentar novamente
        </button>
      </div>
    );
  }
  return (
    <p data-testid="database-status" className="text-sm text-brand-muted">
      Banco de dados local pronto: {storageType}.
    </p>
  );
}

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
      <section className="flex flex-1 flex-col items-center justify-center gap-3 p-8">
        <p className="text-brand-muted" data-testid="runtime-kind">
          {desktop ? "Estação de correção pronta." : "Abra o aplicativo da estação para corrigir."}
        </p>
        {desktop && <DatabaseStatusCard />}
      </section>
    </main>
  );
}
