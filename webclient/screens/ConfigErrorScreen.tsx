// What the page shows before the configuration is loaded, and instead of the
// application when the configuration file cannot be used.

export function ConfigLoadingScreen() {
  return (
    <main className="flex min-h-screen items-center justify-center p-8">
      <p role="status" data-testid="config-loading" className="text-slate-600">
        Carregando configuração...
      </p>
    </main>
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
