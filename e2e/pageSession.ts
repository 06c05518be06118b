// Sign-in through the test build's page handle, for window tests that need a
// session but do not exercise the sign-in screen itself.
import type { Station } from "./driver";

export interface PageSignIn {
  ok: boolean;
  offline?: boolean;
  sessao?: string;
  error?: string;
}

/** Points the session service at `server` and signs `cpf` in; never throws. */
export function signInThroughPage(station: Station, server: string, cpf: string, senha: string): Promise<PageSignIn> {
  return station.executeAsync<PageSignIn>(
    `const done = arguments[arguments.length - 1];
     const t = window.__MIRTANDEX_TEST__;
     (async () => {
       await t.authService.updateConfig({ baseUrlServidor: arguments[0] });
       const state = await t.authService.login({ cpf: arguments[1], senha: arguments[2] });
       return { ok: true, offline: state.isOffline, sessao: state.sessao && state.sessao.id };
     })().then(done, (e) => done({ ok: false, error: String(e) }));`,
    server,
    cpf,
    senha,
  );
}
