// What the work area shows, alone, when the local database could not be opened.

export function DatabaseCriticalCard({ error, onRetry }: { error: string; onRetry: () => void }) {
  return (
    <div
      role="alert"
      data-testid="erro-banco-critico"
      className="rounded-lg border-2 border-red-700 bg-red-50 p-6 text-red-950 shadow"
    >
      <h2 className="text-lg font-bold">Erro Crítico: Falha na Inicialização da Camada de Persistência SQLite</h2>
      <p className="mt-2">
        Não foi possível criar o arquivo <code className="rounded bg-red-100 px-1">mirtande.sqlite</code> ou provisionar
        as tabelas fundamentais no diretório seguro do usuário. O aplicativo não pode prosseguir sem acesso ao banco de
        dados local.
      </p>
      <pre
        className="mt-3 whitespace-pre-wrap break-words rounded bg-red-100 p-2 text-sm"
        data-testid="erro-banco-detalhe"
      >
        {error}
      </pre>
      <button type="button" className="acao acao-perigo mt-4" onClick={onRetry}>
        Tentar Novamente
      </button>
    </div>
  );
}
