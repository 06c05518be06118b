// Screens whose code is loaded when first needed, each from its own file of
// the build. A screen's code is loaded once for the page's life and shared by
// every place that shows it; until it is there the place shows a status line,
// and when the load fails it shows what failed with "Tentar novamente", which
// loads it again. Failures of the screen itself are not caught here: only the
// load of its code is.
import { useEffect, useRef, useState, useSyncExternalStore, type ComponentType, type ReactNode } from "react";
import { isTestBuild } from "../testHandle";

export const LOAD_RETRY = "Tentar novamente";

/** The text of a screen whose code could not be loaded. */
export function loadFailureText(label: string): string {
  return `Não foi possível carregar ${label}.`;
}

type LoadState = "idle" | "loading" | "loaded" | "failed";

/**
 * Where the screen sits: "block" in the page's flow, "inline" in a row of
 * the header (no status line while loading), "dialog" over the page (mounted
 * from the first time its `isOpen` is true).
 */
export type Placement = "block" | "inline" | "dialog";

class ScreenCode<P> {
  state: LoadState = "idle";
  component: ComponentType<P> | null = null;
  error = "";
  private running: Promise<void> | null = null;
  private listeners = new Set<() => void>();
  failNext = false;

  constructor(
    readonly name: string,
    private readonly importer: () => Promise<ComponentType<P>>,
  ) {}

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  snapshot = () => this.state;

  private set(state: LoadState) {
    this.state = state;
    for (const listener of Array.from(this.listeners)) listener();
  }

  /** Loads the code unless it is loaded or loading; resolves when it is there, rejects when the load failed. */
  load(): Promise<void> {
    if (this.state === "loaded") return Promise.resolve();
    if (this.running) return this.running;
    this.set("loading");
    const failNow = this.failNext;
    this.failNext = false;
    this.running = (failNow ? Promise.reject(new Error("carga interrompida para teste")) : this.importer()).then(
      (component) => {
        if (typeof component !== "function" && typeof component !== "object") {
          throw new Error(`o módulo de ${this.name} não tem a tela`);
        }
        this.component = component;
        this.running = null;
        this.set("loaded");
      },
      (failure: unknown) => {
        this.error = failure instanceof Error ? failure.message : String(failure);
        this.running = null;
        this.set("failed");
        throw failure;
      },
    );
    return this.running;
  }

  /** Test builds: the next mount loads the code again, and that load fails once. */
  forgetAndFailNext() {
    this.failNext = true;
    this.component = null;
    this.set("idle");
  }
}

const registry = new Map<string, ScreenCode<never>>();

export interface LazyScreenOptions {
  /** What the screen is, as the texts read it: "a tela de correção". */
  label: string;
  placement?: Placement;
}

export interface Preloadable {
  /** Loads the screen's code ahead of its first use; never rejects. */
  preload(): Promise<void>;
}

export type LazyScreen<P> = ((props: P) => ReactNode) & Preloadable & { screenName: string };

function LoadingLine({ label, placement }: { label: string; placement: Placement }) {
  const line = (
    <p role="status" data-testid="carregando-tela" className="text-brand-muted">
      Carregando {label}...
    </p>
  );
  if (placement !== "dialog") return line;
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4">
      <div className="rounded-xl bg-brand-surface px-6 py-4 text-brand-text shadow-2xl">{line}</div>
    </div>
  );
}

function LoadFailure({
  label,
  error,
  placement,
  onRetry,
  onClose,
}: {
  label: string;
  error: string;
  placement: Placement;
  onRetry: () => void;
  onClose?: () => void;
}) {
  const retry = useRef<HTMLButtonElement>(null);
  // Where the screen would have taken the focus, the retry takes it (never in the header's row).
  useEffect(() => {
    if (placement !== "inline") retry.current?.focus();
  }, [placement]);
  const inline = placement === "inline";
  const box = (
    <div
      role="alert"
      data-testid="falha-carga-tela"
      className={
        inline
          ? "flex items-center gap-2 rounded bg-red-100 px-2 py-1 text-xs font-semibold text-red-900"
          : "notificacao-erro flex flex-col gap-2 rounded-lg border-2 border-red-700 bg-red-50 p-4 text-red-900"
      }
    >
      <p className="font-semibold">{loadFailureText(label)}</p>
      {!inline && <p className="text-sm">Detalhe: {error}</p>}
      <div className="flex gap-2">
        <button
          ref={retry}
          type="button"
          title={inline ? `${loadFailureText(label)} Detalhe: ${error}` : undefined}
          className={inline ? "rounded border border-current px-2 py-0.5" : "acao acao-primaria"}
          onClick={onRetry}
        >
          {LOAD_RETRY}
        </button>
        {onClose && (
          <button type="button" className="acao" onClick={onClose}>
            Fechar
          </button>
        )}
      </div>
    </div>
  );
  if (placement !== "dialog") return box;
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4">
      <div className="max-w-lg rounded-xl bg-brand-surface p-2 shadow-2xl">{box}</div>
    </div>
  );
}

/**
 * A screen whose code `importer` loads on first use. The result renders the
 * screen with the same props once its code is there.
 */
export function lazyScreen<P extends object>(
  name: string,
  importer: () => Promise<ComponentType<P>>,
  options: LazyScreenOptions,
): LazyScreen<P> {
  const code = new ScreenCode<P>(name, importer);
  registry.set(name, code as unknown as ScreenCode<never>);
  const placement = options.placement ?? "block";

  function Screen(props: P): ReactNode {
    const state = useSyncExternalStore(code.subscribe, code.snapshot, code.snapshot);
    // Dialogs are mounted from the first time they are opened, then stay as they are.
    const isOpen = (props as { isOpen?: boolean }).isOpen === true;
    const [wanted, setWanted] = useState(placement !== "dialog" || isOpen);
    if (!wanted && isOpen) setWanted(true);

    useEffect(() => {
      if (wanted && code.state === "idle") code.load().catch(() => undefined);
    }, [wanted, state]);

    if (!wanted) return null;
    if (state === "loaded" && code.component) {
      const Loaded = code.component;
      return <Loaded {...props} />;
    }
    if (state === "failed") {
      if (placement === "dialog" && !isOpen) return null;
      const onClose = (props as { onClose?: () => void }).onClose;
      return (
        <LoadFailure
          label={options.label}
          error={code.error}
          placement={placement}
          onRetry={() => code.load().catch(() => undefined)}
          onClose={placement === "dialog" ? onClose : undefined}
        />
      );
    }
    if (placement === "inline" || (placement === "dialog" && !isOpen)) return null;
    return <LoadingLine label={options.label} placement={placement} />;
  }
  Screen.displayName = `Lazy(${name})`;

  return Object.assign(Screen, {
    // A failed load is tried again only from its place's retry, so the failure stays in view until then.
    preload: () => (code.state === "failed" ? Promise.resolve() : code.load().catch(() => undefined)),
    screenName: name,
  }) as LazyScreen<P>;
}

/** Loads the code of the screens one after another, each when the page is idle; never rejects. */
export async function preloadScreens(screens: readonly Preloadable[]): Promise<void> {
  for (const screen of screens) {
    await whenIdle();
    await screen.preload();
  }
}

/** Resolves once the page has painted what it has and has nothing more urgent to do. */
export function whenIdle(): Promise<void> {
  return new Promise((resolve) => {
    const idle = (globalThis as { requestIdleCallback?: (cb: () => void, o?: { timeout: number }) => number })
      .requestIdleCallback;
    const next = () => (idle ? idle(() => resolve(), { timeout: 1000 }) : setTimeout(resolve, 50));
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => setTimeout(next, 0));
    else next();
  });
}

/** Test builds: the named screen's code is loaded again at its next mount, and that load fails once. */
export function failNextScreenLoad(name: string): boolean {
  if (!isTestBuild()) return false;
  const code = registry.get(name);
  if (!code) return false;
  code.forgetAndFailNext();
  return true;
}
