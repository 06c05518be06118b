// The supervision alerts poller: one run per sign-in scope, connection and
// channel state. A run starts without a cursor (the first poll only obtains
// one), posts new occurrences as notices (one aggregated notice for more than
// four), plays the tone once per poll, re-verifies what is still on screen,
// follows the central's revocations and pauses, and keeps at most one poll and
// one opening in flight. Every request is aborted when the run ends, and a late
// reply never changes anything.
import type { AlertPreferenceKey } from "../theme/ThemeCatalog";
import { systemClock, type Clock } from "../central/retry";
import { CATEGORY_PREFERENCE_KEYS } from "./catalogue";
import { fetchOcorrencia, fetchOcorrencias, verifyOcorrencias, type PainelConnection } from "./client";
import {
  PainelAccessDeniedError,
  PainelLinksChangedError,
  PainelPauseError,
  PainelSessionExpiredError,
} from "./errors";
import { nextPainelAttempt } from "./schedule";
import type { Occurrence, OccurrenceTarget } from "./validate";

export interface SupervisionNotice {
  id: string;
  mensagem: string;
  tipo: "supervisao";
  escopo: string;
  acao: () => void;
}

/** What the poller needs of the notification centre. */
export interface SupervisionNoticeCentre {
  postNotice(notice: SupervisionNotice): void;
  dismissNotice(id: string): void;
  clearNoticeScope(escopo: string): void;
  /** ids, without the "supervisao:" prefix, of the scope's supervision notices present now */
  supervisionNoticeIds(escopo: string): string[];
}

export type AlertConfig = Partial<Record<AlertPreferenceKey, unknown>>;

export interface AlertGroup {
  id: string;
  membros: Occurrence[];
  agregado: boolean;
}

export interface OccurrenceListView {
  pagina: number;
  paginas: number;
  total: number;
  verificando: boolean;
  mostradas: Occurrence[];
}

export interface AlertsView {
  status: string;
  lista: OccurrenceListView | null;
}

export interface AlertsRunOptions {
  escopo: string;
  conexao: PainelConnection;
  config: () => AlertConfig;
  avisos: SupervisionNoticeCentre;
  tocarSom: () => void;
  aoAbrir: (destino: OccurrenceTarget) => void;
  aoInvalidar: () => void;
  /** told whenever the status text or the occurrence list changed */
  aoMudar?: (view: AlertsView) => void;
  clock?: Clock;
}

export const NOTICE_PREFIX = "supervisao:";
export const LIST_PAGE_SIZE = 80;
const IDS_PER_REQUEST = 100;
const SEEN_LIMIT = 2_000;
const SEEN_KEPT = 1_000;
const MAX_TIMER_MS = 2_147_483_647;

export function channelsOn(config: AlertConfig): boolean {
  return config.preferenciasAlertasSom !== false || config.preferenciasAlertasVisuais !== false;
}

function aggregateMessage(count: number): string {
  return `${count} novas ocorrências de supervisão. Abra para consultar os destinos.`;
}

function pageVisible(): boolean {
  return typeof document === "undefined" || document.visibilityState !== "hidden";
}

function isReset(error: unknown): boolean {
  return (
    error instanceof PainelAccessDeniedError ||
    error instanceof PainelSessionExpiredError ||
    error instanceof PainelLinksChangedError
  );
}

function slices<T>(list: T[], size: number): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < list.length; i += size) out.push(list.slice(i, i + size));
  return out;
}

interface ListState {
  ocorrencias: Occurrence[];
  pagina: number;
  geracao: number;
  verificando: boolean;
  mostradas: Occurrence[];
  controller: AbortController | null;
}

export class SupervisionAlertsRun {
  private readonly o: AlertsRunOptions;
  private readonly clock: Clock;
  private cursor: string | null = null;
  private seen = new Set<string>();
  private readonly revoked = new Set<string>();
  private readonly groups = new Map<string, AlertGroup>();
  private lastOpened: string | null = null;
  private list: ListState | null = null;
  private listGeneration = 0;
  private status = "";
  private pollFailures = 0;
  private openFailures = 0;
  private nextPoll = 0;
  private nextOpen = 0;
  private polling = false;
  private opening = false;
  private lastFailed = false;
  private stopped = false;
  private live = false;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private pollController: AbortController | null = null;
  private openController: AbortController | null = null;
  private readonly onVisibility = () => this.visibilityChanged();

  constructor(options: AlertsRunOptions) {
    this.o = options;
    this.clock = options.clock ?? systemClock;
  }

  start(): void {
    if (this.live) return;
    this.live = true;
    if (typeof document !== "undefined") document.addEventListener("visibilitychange", this.onVisibility);
    this.nextPoll = 0;
    this.schedule();
  }

  /** Ends the run: aborts every request, clears the scope's notices and closes the list. */
  dispose(): void {
    if (!this.live) return;
    this.live = false;
    this.clearTimer();
    this.pollController?.abort();
    this.openController?.abort();
    if (typeof document !== "undefined") document.removeEventListener("visibilitychange", this.onVisibility);
    this.o.avisos.clearNoticeScope(this.o.escopo);
    this.closeList();
  }

  view(): AlertsView {
    const l = this.list;
    return {
      status: this.status,
      lista: l && {
        pagina: l.pagina,
        paginas: Math.ceil(l.ocorrencias.length / LIST_PAGE_SIZE),
        total: l.ocorrencias.length,
        verificando: l.verificando,
        mostradas: l.mostradas,
      },
    };
  }

  /** True while polling has stopped on its own (denied access, expired session, a permanent error). */
  get pollingStopped(): boolean {
    return this.stopped;
  }

  private changed(): void {
    if (this.live) this.o.aoMudar?.(this.view());
  }

  private prefs(): AlertConfig {
    return this.o.config();
  }

  private visualsOn(): boolean {
    return this.prefs().preferenciasAlertasVisuais !== false;
  }

  private shown(o: Occurrence, config = this.prefs()): boolean {
    return !this.revoked.has(o.id) && config[CATEGORY_PREFERENCE_KEYS[o.categoria]] !== false;
  }

  private clearTimer(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
  }

  private schedule(): void {
    this.clearTimer();
    if (!this.live || this.stopped || this.polling || !pageVisible()) return;
    const wait = Math.min(MAX_TIMER_MS, Math.max(0, this.nextPoll - this.clock.agora()));
    this.timer = setTimeout(() => {
      this.timer = undefined;
      void this.poll();
    }, wait);
  }

  private visibilityChanged(): void {
    if (!this.live) return;
    if (!pageVisible()) {
      this.clearTimer();
      this.pollController?.abort();
      return;
    }
    if (!this.lastFailed) this.nextPoll = this.clock.agora();
    this.schedule();
  }

  private noticeIds(): Set<string> {
    return new Set(this.o.avisos.supervisionNoticeIds(this.o.escopo));
  }

  private idsToVerify(): string[] {
    const ids: string[] = [];
    const add = (id: string) => {
      if (!ids.includes(id)) ids.push(id);
    };
    if (this.lastOpened !== null) add(this.lastOpened);
    for (const o of this.list?.mostradas ?? []) add(o.id);
    const present = this.noticeIds();
    for (const g of this.groups.values()) if (present.has(g.id)) for (const m of g.membros) add(m.id);
    return ids;
  }

  /** One poll; exposed for the component's tests through the timer only. */
  private async poll(): Promise<void> {
    if (!this.live || this.stopped || this.polling || !pageVisible()) return;
    this.polling = true;
    const controller = new AbortController();
    this.pollController = controller;
    const gone = () => controller.signal.aborted || !this.live;
    try {
      const ids = this.idsToVerify();
      const [first, ...rest] = slices(ids, IDS_PER_REQUEST);
      const page = await fetchOcorrencias(this.o.conexao, this.cursor, controller.signal, first ?? []);
      if (gone()) return;
      this.applyRevoked(page.revogados);
      for (const slice of rest) {
        const revoked = await verifyOcorrencias(this.o.conexao, slice, controller.signal);
        if (gone()) return;
        this.applyRevoked(revoked);
      }
      this.cursor = page.cursor;
      this.pollFailures = 0;
      this.lastFailed = false;
      this.status = "";
      const config = this.prefs();
      const fresh = page.ocorrencias.filter((o) => !this.seen.has(o.id) && this.shown(o, config));
      for (const o of page.ocorrencias) {
        this.seen.delete(o.id);
        this.seen.add(o.id);
      }
      if (this.seen.size > SEEN_LIMIT) this.seen = new Set([...this.seen].slice(-SEEN_KEPT));
      if (fresh.length > 0 && config.preferenciasAlertasSom !== false) {
        try {
          this.o.tocarSom();
        } catch {
          // no audio output: the notice still tells
        }
      }
      if (config.preferenciasAlertasVisuais !== false && fresh.length > 0) {
        const groups: AlertGroup[] =
          fresh.length > 4
            ? [{ id: fresh[0].id, membros: fresh, agregado: true }]
            : fresh.map((o) => ({ id: o.id, membros: [o], agregado: false }));
        for (const g of groups) {
          this.groups.set(g.id, g);
          this.post(g);
        }
      }
      const present = this.noticeIds();
      for (const id of [...this.groups.keys()]) if (!present.has(id)) this.groups.delete(id);
      const now = this.clock.agora();
      this.nextPoll = page.temMais ? now + 750 : now + 30_000 + Math.floor(this.clock.aleatorio() * 15_000);
    } catch (error) {
      if (gone()) return;
      this.lastFailed = true;
      this.handleError(error);
      this.pollFailures += 1;
      this.nextPoll = nextPainelAttempt(error, this.pollFailures, this.clock);
    } finally {
      this.polling = false;
      if (this.pollController === controller) this.pollController = null;
      this.changed();
      this.schedule();
    }
  }

  private post(group: AlertGroup): void {
    this.o.avisos.postNotice({
      id: NOTICE_PREFIX + group.id,
      escopo: this.o.escopo,
      tipo: "supervisao",
      mensagem: group.agregado ? aggregateMessage(group.membros.length) : group.membros[0].mensagem,
      acao: () => {
        if (!this.live) return;
        if (group.agregado) this.openList(this.groups.get(group.id)?.membros ?? group.membros);
        else void this.open(group.membros[0].id, group.id);
      },
    });
  }

  private handleError(error: unknown): void {
    this.status = error instanceof Error ? error.message : "Avisos de supervisão indisponíveis.";
    if (isReset(error)) {
      this.o.avisos.clearNoticeScope(this.o.escopo);
      this.closeList();
      this.groups.clear();
      this.seen.clear();
      this.lastOpened = null;
      this.cursor = null;
      if (!(error instanceof PainelLinksChangedError)) this.stopPolling();
      this.o.aoInvalidar();
    } else if (!(error instanceof PainelPauseError)) {
      this.stopPolling();
    }
  }

  private stopPolling(): void {
    this.stopped = true;
    this.clearTimer();
  }

  private applyRevoked(ids: readonly string[]): void {
    if (ids.length === 0) return;
    for (const id of ids) this.revoked.add(id);
    if (this.lastOpened !== null && ids.includes(this.lastOpened)) this.lastOpened = null;
    this.refresh();
    this.o.aoInvalidar();
  }

  /** Re-reads the preferences and what was revoked: notices and the list show only what is still shown. */
  refresh(): void {
    if (!this.live) return;
    const config = this.prefs();
    const visuals = config.preferenciasAlertasVisuais !== false;
    const present = this.noticeIds();
    for (const [id, group] of [...this.groups]) {
      const before = group.membros.length;
      group.membros = group.membros.filter((o) => this.shown(o, config));
      const empty = group.membros.length === 0;
      if (present.has(id) && (empty || !visuals || group.membros.length !== before)) {
        this.o.avisos.dismissNotice(NOTICE_PREFIX + id);
        if (!empty && visuals) this.post(group);
      }
      if (empty) this.groups.delete(id);
    }
    if (!visuals) this.closeList();
    else if (this.list && !this.list.verificando) this.list.mostradas = this.pageItems(this.list, config);
    this.changed();
  }

  private pageItems(list: ListState, config = this.prefs()): Occurrence[] {
    const start = list.pagina * LIST_PAGE_SIZE;
    return list.ocorrencias.slice(start, start + LIST_PAGE_SIZE).filter((o) => this.shown(o, config));
  }

  /** Opens an occurrence from a single notice (its group id given) or from the list. */
  async open(id: string, fromGroup?: string): Promise<void> {
    if (!this.live || this.opening || this.clock.agora() < this.nextOpen || this.revoked.has(id)) return;
    this.opening = true;
    const controller = new AbortController();
    this.openController = controller;
    try {
      const occurrence = await fetchOcorrencia(this.o.conexao, id, controller.signal);
      if (controller.signal.aborted || !this.live) return;
      this.lastOpened = occurrence.id;
      this.openFailures = 0;
      this.status = "";
      this.o.aoAbrir(occurrence.destino);
      if (fromGroup !== undefined) {
        this.o.avisos.dismissNotice(NOTICE_PREFIX + fromGroup);
        this.groups.delete(fromGroup);
      }
      this.closeList();
    } catch (error) {
      if (controller.signal.aborted || !this.live) return;
      if (error instanceof PainelPauseError) {
        this.openFailures += 1;
        this.nextOpen = nextPainelAttempt(error, this.openFailures, this.clock);
        this.status = error.message;
      } else if (isReset(error)) {
        this.handleError(error);
      } else {
        this.applyRevoked([id]);
        this.status = (error instanceof Error && error.message) || "Ocorrência indisponível.";
      }
    } finally {
      this.opening = false;
      if (this.openController === controller) this.openController = null;
      this.changed();
    }
  }

  /** Opens the occurrence list of an aggregated notice at its first page. */
  openList(ocorrencias: Occurrence[]): void {
    if (!this.live) return;
    this.list?.controller?.abort();
    this.list = {
      ocorrencias: [...ocorrencias],
      pagina: 0,
      geracao: 0,
      verificando: false,
      mostradas: [],
      controller: null,
    };
    void this.showListPage(0);
  }

  async showListPage(pagina: number): Promise<void> {
    const list = this.list;
    if (!this.live || !list) return;
    const pages = Math.ceil(list.ocorrencias.length / LIST_PAGE_SIZE);
    if (pagina < 0 || pagina >= Math.max(1, pages)) return;
    list.controller?.abort();
    const controller = new AbortController();
    const generation = ++this.listGeneration;
    list.controller = controller;
    list.geracao = generation;
    list.pagina = pagina;
    list.mostradas = [];
    list.verificando = true;
    this.changed();
    const ids = this.pageItems(list).map((o) => o.id);
    const current = () => this.live && this.list === list && list.geracao === generation && !controller.signal.aborted;
    try {
      for (const slice of slices(ids, IDS_PER_REQUEST)) {
        const revoked = await verifyOcorrencias(this.o.conexao, slice, controller.signal);
        if (!current()) return;
        this.applyRevoked(revoked);
      }
      if (!current()) return;
      list.verificando = false;
      list.mostradas = this.pageItems(list);
    } catch (error) {
      if (!current()) return;
      list.verificando = false;
      this.handleError(error);
    } finally {
      if (current()) list.controller = null;
      this.changed();
    }
  }

  closeList(): void {
    if (!this.list) return;
    this.list.controller?.abort();
    this.list = null;
    this.changed();
  }
}
