// The central's grant of the supervision panel for one scope: the first check
// spread over a short delay for the managing roles and a long one for others,
// a remembered positive answer for the life of the page, a negative answer
// asked again at most once a minute and only on focus or visibility, refusals
// final, transient failures answered with the role default and retried with
// back-off. Timers count only while the page is visible.
import { fetchAcesso, type PainelConnection } from "./client";
import { PainelAccessDeniedError, PainelSessionExpiredError } from "./errors";
import { nextPainelAttempt, scheduleWhenVisible } from "./schedule";
import { isSupervisingRole } from "./catalogue";

let rememberedKey: string | null = null;

/** The key of a grant: scope, server and user together. */
export function grantKey(escopo: string, conexao: PainelConnection): string {
  return JSON.stringify([escopo, conexao.servidor, conexao.usuario ?? null]);
}

export function isGrantRemembered(key: string): boolean {
  return rememberedKey === key;
}

/** Test hook: forgets the remembered grant. */
export function forgetGrant(): void {
  rememberedKey = null;
}

/** The answer before the central is asked, and while it cannot be: the three managing roles. */
export function roleDefault(perfil: string | null | undefined): boolean {
  return isSupervisingRole(perfil);
}

export interface GrantCheckOptions {
  escopo: string;
  conexao: PainelConnection;
  perfil: string | null | undefined;
  /** told every answer: true, false, or the role default after a transient failure */
  aoResponder: (permitido: boolean) => void;
  random?: () => number;
}

export const RECHECK_AFTER_MS = 60_000;

export class SupervisionGrantCheck {
  private readonly o: GrantCheckOptions;
  private readonly key: string;
  private readonly managing: boolean;
  private readonly random: () => number;
  private cancelTimer: (() => void) | undefined;
  private controller: AbortController | null = null;
  private failures = 0;
  private live = false;
  private unlisten: (() => void) | undefined;

  constructor(options: GrantCheckOptions) {
    this.o = options;
    this.key = grantKey(options.escopo, options.conexao);
    this.managing = roleDefault(options.perfil);
    this.random = options.random ?? Math.random;
  }

  private spread(): number {
    return this.managing ? 150 + Math.floor(this.random() * 450) : 2_000 + Math.floor(this.random() * 28_000);
  }

  start(): void {
    if (this.live) return;
    this.live = true;
    if (rememberedKey === this.key) {
      this.o.aoResponder(true);
      return;
    }
    rememberedKey = null;
    this.scheduleAt(Date.now() + this.spread());
  }

  stop(): void {
    this.live = false;
    this.cancelTimer?.();
    this.cancelTimer = undefined;
    this.controller?.abort();
    this.controller = null;
    this.unlisten?.();
    this.unlisten = undefined;
  }

  private scheduleAt(at: number): void {
    this.cancelTimer?.();
    this.cancelTimer = scheduleWhenVisible(
      () => at,
      () => void this.check(),
    );
  }

  private async check(): Promise<void> {
    if (!this.live || this.controller) return;
    const controller = new AbortController();
    this.controller = controller;
    try {
      const acesso = await fetchAcesso(this.o.conexao, controller.signal);
      if (!this.live || controller.signal.aborted) return;
      this.failures = 0;
      if (acesso.administrador || acesso.gestao) {
        rememberedKey = this.key;
        this.o.aoResponder(true);
      } else {
        this.o.aoResponder(false);
        this.waitForAttention(Date.now() + RECHECK_AFTER_MS);
      }
    } catch (error) {
      if (!this.live || controller.signal.aborted) return;
      if (error instanceof PainelAccessDeniedError || error instanceof PainelSessionExpiredError) {
        this.o.aoResponder(false);
        return;
      }
      this.failures += 1;
      this.o.aoResponder(this.managing);
      this.scheduleAt(nextPainelAttempt(error, this.failures));
    } finally {
      if (this.controller === controller) this.controller = null;
    }
  }

  /** After a negative answer: one re-check, on the next focus or visibility, not before `earliest`. */
  private waitForAttention(earliest: number): void {
    if (typeof window === "undefined") return;
    const onAttention = () => {
      if (typeof document !== "undefined" && document.visibilityState === "hidden") return;
      this.unlisten?.();
      this.unlisten = undefined;
      if (!this.live) return;
      this.scheduleAt(Math.max(earliest, Date.now()) + this.spread());
    };
    window.addEventListener("focus", onAttention);
    document.addEventListener("visibilitychange", onAttention);
    this.unlisten = () => {
      window.removeEventListener("focus", onAttention);
      document.removeEventListener("visibilitychange", onAttention);
    };
  }
}
