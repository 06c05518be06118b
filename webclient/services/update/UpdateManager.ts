// The update client: the update state the shell shows, the blockers that hold a
// downloaded update back, the periodic check with its back-off, the version
// notice after an update and the input guard while the application restarts.
import semver from "semver";
import { invoke, isDesktopRuntime } from "../bridge/core";
import type { Update, UpdateMetadata } from "../bridge/updater";
import { POST_UPDATE_NOTICE, VERSION_RECORD_ERROR } from "./notices";

export type UpdateStatus =
  "idle" | "checking" | "up-to-date" | "downloading" | "downloaded" | "postponed" | "installing" | "error";

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  date: string | null;
  notes: string | null;
}

export type RetryAction = "install" | "relaunch";

export interface UpdateState {
  status: UpdateStatus;
  updateInfo: UpdateInfo | null;
  downloadProgress: number;
  downloadedBytes: number;
  totalBytes: number;
  postponed: boolean;
  error: string | null;
  retryAction: RetryAction | null;
  lastNotifiedVersion: string | null;
  postUpdateNotice: string | null;
  versionError: string | null;
}

export interface CheckOptions {
  /** Replaces the target name that the bridge puts into the update endpoint. */
  target?: string;
}

export const DEFAULT_CHECK_INTERVAL_MS = 15 * 60 * 1000;
const MAX_BACKOFF_MS = 60 * 60 * 1000;
const BACKOFF_STEP_MS = 60 * 1000;

export const RESTART_PENDING_MESSAGE = "Reinício para atualização em andamento. Aguarde a aplicação reabrir.";
export const INVALID_VERSION_MESSAGE = "Versão inválida no manifesto de atualização.";
const LOG_FAILURE_MESSAGE = "Falha ao persistir diagnóstico do updater.";

function initialState(): UpdateState {
  return {
    status: "idle",
    updateInfo: null,
    downloadProgress: 0,
    downloadedBytes: 0,
    totalBytes: 0,
    postponed: false,
    error: null,
    retryAction: null,
    lastNotifiedVersion: null,
    postUpdateNotice: null,
    versionError: null,
  };
}

// ---- Module state (lives as long as the page) ----
let state: UpdateState = initialState();
const stateListeners = new Set<() => void>();
let downloaded: Update | null = null;
let installed = false;
let inFlight: Promise<UpdateInfo | null> | null = null;
let failures = 0;
let subscribers = 0;
let generation = 0;
let timer: ReturnType<typeof setTimeout> | null = null;
let portableAnswer: Promise<boolean> | null = null;

const gradingKeys = new Set<string>();
const editKeys = new Set<string>();
const busyOperations = new Map<symbol, string>();
const busyListeners = new Set<() => void>();

function setState(patch: Partial<UpdateState>): void {
  state = { ...state, ...patch };
  for (const listener of Array.from(stateListeners)) listener();
}

export function getUpdateState(): UpdateState {
  return { ...state, updateInfo: state.updateInfo ? { ...state.updateInfo } : null };
}

/** The current state object itself; replaced, never changed, on every change. */
export function getUpdateSnapshot(): Readonly<UpdateState> {
  return state;
}

/** Follows every state change; returns the function that stops following. */
export function subscribeUpdateState(listener: () => void): () => void {
  stateListeners.add(listener);
  return () => stateListeners.delete(listener);
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

// ---- Semantic versions ----

/** The version without its optional leading "v" when it is a valid semantic version, else null. */
export function parseVersion(text: unknown): string | null {
  if (typeof text !== "string") return null;
  const bare = text.startsWith("v") ? text.slice(1) : text;
  if (!/^\d/.test(bare) || bare.trim() !== bare) return null;
  return semver.valid(bare);
}

/** True when `candidate` is a newer semantic version than `current`. */
export function isNewerVersion(candidate: string, current: string): boolean {
  const a = parseVersion(candidate);
  const b = parseVersion(current);
  if (!a || !b) throw new Error(INVALID_VERSION_MESSAGE);
  return semver.gt(a, b);
}

// ---- Storage mode ----

/** True in portable mode; a failed or odd answer, or no desktop window, counts as portable. */
export function isPortableMode(): Promise<boolean> {
  if (!portableAnswer) {
    portableAnswer = (async () => {
      if (!isDesktopRuntime()) return true;
      try {
        const answer = await invoke<unknown>("native_storage_mode");
        return typeof answer === "boolean" ? answer : true;
      } catch {
        return true;
      }
    })();
  }
  return portableAnswer;
}

// ---- Updater log ----

export async function logUpdaterEvent(stage: string, error: unknown): Promise<void> {
  try {
    await invoke("append_updater_log", { stage, message: messageOf(error) });
  } catch {
    console.error(LOG_FAILURE_MESSAGE, stage);
  }
}

// ---- Blockers ----

function anyGrading(): boolean {
  return gradingKeys.size > 0;
}
function anyEdit(): boolean {
  return editKeys.size > 0;
}
function isBlocked(): boolean {
  return anyGrading() || anyEdit() || busyOperations.size > 0;
}

function notifyBusy(): void {
  for (const listener of Array.from(busyListeners)) listener();
}

function refreshDownloadedState(): void {
  if (!downloaded || state.status === "installing") return;
  const blocked = isBlocked();
  const status: UpdateStatus = state.retryAction ? "error" : blocked ? "postponed" : "downloaded";
  if (state.status !== status || state.postponed !== blocked) setState({ status, postponed: blocked });
}

function toggleKey(keys: Set<string>, active: boolean, key: string, any: () => boolean): void {
  const before = any();
  if (active) keys.add(key);
  else keys.delete(key);
  if (before !== any()) notifyBusy();
  refreshDownloadedState();
}

export function setGradingActive(active: boolean, key = "padrao"): void {
  toggleKey(gradingKeys, active, key, anyGrading);
}
export function isGradingActive(): boolean {
  return anyGrading();
}
export function setEditPending(active: boolean, key = "padrao"): void {
  toggleKey(editKeys, active, key, anyEdit);
}
export function isEditPending(): boolean {
  return anyEdit();
}

/** Called when "any grading active" or "any edit pending" flips; operations do not call it. */
export function onBusyChange(listener: () => void): () => void {
  busyListeners.add(listener);
  return () => busyListeners.delete(listener);
}

/** Registers a running operation ("sync", "export"); returns its release function. */
export function registerBusyOperation(name: string): () => void {
  if (isRestartPending()) throw new Error(RESTART_PENDING_MESSAGE);
  const token = Symbol(name);
  busyOperations.set(token, name);
  refreshDownloadedState();
  let released = false;
  return () => {
    if (released) return;
    released = true;
    busyOperations.delete(token);
    refreshDownloadedState();
  };
}

export function isRestartPending(): boolean {
  return state.status === "installing" || state.retryAction === "relaunch";
}

// ---- Checking and downloading ----

function infoOf(update: UpdateMetadata): UpdateInfo {
  return { version: update.version, currentVersion: update.currentVersion, date: update.date, notes: update.body };
}

async function releaseQuietly(update: Update | null): Promise<void> {
  if (!update) return;
  try {
    await update.close();
  } catch {
    // the handle is gone either way
  }
}

async function runCheck(options: CheckOptions): Promise<UpdateInfo | null> {
  if (await isPortableMode()) return null;
  setState({ status: "checking", error: null });
  let update: Update | null = null;
  let stage: "check" | "download" = "check";
  try {
    const metadata = await invoke<UpdateMetadata | null>("check_native_update", { target: options.target ?? null });
    if (!metadata) {
      failures = 0;
      setState({ status: "up-to-date", updateInfo: null });
      return null;
    }
    const { Update } = await import("../bridge/updater");
    update = new Update(metadata);
    if (!isNewerVersion(update.version, update.currentVersion)) {
      await releaseQuietly(update);
      update = null;
      failures = 0;
      setState({ status: "up-to-date", updateInfo: null });
      return null;
    }
    const info = infoOf(metadata);
    setState({
      status: "downloading",
      updateInfo: info,
      downloadProgress: 0,
      downloadedBytes: 0,
      totalBytes: 0,
      postponed: false,
    });
    stage = "download";
    let received = 0;
    let total = 0;
    await update.download((event) => {
      if (event.event === "Started") {
        total = event.data?.contentLength ?? 0;
        setState({ totalBytes: total });
      } else if (event.event === "Progress") {
        received += event.data.chunkLength;
        const progress = total > 0 ? Math.min(100, Math.round((received / total) * 100)) : 50;
        setState({ downloadedBytes: received, downloadProgress: progress });
      }
    });
    downloaded = update;
    installed = false;
    failures = 0;
    setState({ downloadProgress: 100 });
    refreshDownloadedState();
    return info;
  } catch (error) {
    await releaseQuietly(update);
    failures += 1;
    setState({ status: "error", error: messageOf(error), postponed: false });
    await logUpdaterEvent(stage, error);
    return null;
  }
}

/** Checks for a newer release and downloads it; resolves to the downloaded update's info, or null. */
export function checkForUpdates(options: CheckOptions = {}): Promise<UpdateInfo | null> {
  if (inFlight) return inFlight;
  if (downloaded || state.status === "installing") return Promise.resolve(state.updateInfo);
  const run = runCheck(options).finally(() => {
    if (inFlight === run) inFlight = null;
  });
  inFlight = run;
  return run;
}

// ---- Installing and restarting ----

/** Installs the downloaded update and restarts; false when nothing was started. */
export async function applyUpdate(): Promise<boolean> {
  const update = downloaded;
  if (!update || isBlocked() || state.status === "installing") {
    refreshDownloadedState();
    return false;
  }
  setState({ status: "installing", error: null, retryAction: null, postponed: false });
  let stage: RetryAction = installed ? "relaunch" : "install";
  try {
    if (!installed) {
      await update.install();
      installed = true;
    }
    stage = "relaunch";
    const { relaunch } = await import("../bridge/process");
    await relaunch();
    await releaseQuietly(update);
    downloaded = null;
    installed = false;
    return true;
  } catch (error) {
    failures += 1;
    setState({ status: "error", error: messageOf(error), retryAction: installed ? "relaunch" : "install" });
    await logUpdaterEvent(stage, error);
    return false;
  }
}

// ---- Periodic schedule ----

function nextDelay(interval: number): number {
  if (failures === 0) return interval;
  return Math.min(MAX_BACKOFF_MS, BACKOFF_STEP_MS * 2 ** Math.min(failures - 1, 6));
}

let scheduleInterval = DEFAULT_CHECK_INTERVAL_MS;

function arm(gen: number): void {
  if (subscribers === 0 || gen !== generation) return;
  timer = setTimeout(() => {
    timer = null;
    if (gen !== generation) return;
    void checkForUpdates()
      .catch(() => null)
      .then(() => arm(gen));
  }, nextDelay(scheduleInterval));
}

/** Starts the periodic check (first subscriber); returns the function that ends this subscription. */
export function scheduleUpdateChecks(intervalMs = DEFAULT_CHECK_INTERVAL_MS): () => void {
  subscribers += 1;
  if (subscribers === 1) {
    generation += 1;
    scheduleInterval = intervalMs;
    const gen = generation;
    void isPortableMode().then(async (portable) => {
      if (portable || gen !== generation) return;
      await checkForUpdates().catch(() => null);
      arm(gen);
    });
  }
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    subscribers = Math.max(0, subscribers - 1);
    if (subscribers === 0) {
      generation += 1;
      if (timer) clearTimeout(timer);
      timer = null;
    }
  };
}

// ---- Version notice ----

/** Records the running version; resolves to the post-update notice, or null. */
export async function recordAppVersion(): Promise<string | null> {
  if (!isDesktopRuntime()) return null;
  try {
    const history = await invoke<{ currentVersion: string; previousVersion: string | null }>(
      "record_native_app_version",
    );
    setState({ versionError: null });
    const current = parseVersion(history.currentVersion);
    const previous = parseVersion(history.previousVersion);
    if (current && previous && semver.gt(current, previous)) {
      const notice = POST_UPDATE_NOTICE(history.currentVersion);
      setState({ lastNotifiedVersion: history.currentVersion, postUpdateNotice: notice });
      return notice;
    }
    return null;
  } catch (error) {
    setState({ versionError: VERSION_RECORD_ERROR });
    await logUpdaterEvent("version", error);
    return null;
  }
}

// ---- Input guard ----

const GUARDED_EVENTS = ["keydown", "keyup", "keypress", "beforeinput", "pointerdown", "click"] as const;
const guards = new WeakMap<EventTarget, () => void>();

function insideRecovery(target: EventTarget | null): boolean {
  const node = target as Node | null;
  if (!node || typeof node !== "object" || !("nodeType" in node)) return false;
  const element = node.nodeType === 1 ? (node as Element) : node.parentElement;
  return Boolean(element?.closest("[data-update-recovery]"));
}

/** Swallows keyboard and pointer input while a restart is pending, except on the recovery button. */
export function installUpdateInputBlocker(target: EventTarget): () => void {
  const existing = guards.get(target);
  if (existing) return existing;
  const handler = (event: Event) => {
    if (!isRestartPending()) return;
    if (state.retryAction === "relaunch" && insideRecovery(event.target)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  for (const type of GUARDED_EVENTS) target.addEventListener(type, handler, { capture: true });
  const remove = () => {
    for (const type of GUARDED_EVENTS) target.removeEventListener(type, handler, { capture: true });
    guards.delete(target);
  };
  guards.set(target, remove);
  return remove;
}

/** Test support: forgets every piece of module state. */
export function resetUpdateManagerForTests(): void {
  if (timer) clearTimeout(timer);
  state = initialState();
  stateListeners.clear();
  downloaded = null;
  installed = false;
  inFlight = null;
  failures = 0;
  subscribers = 0;
  generation += 1;
  timer = null;
  portableAnswer = null;
  gradingKeys.clear();
  editKeys.clear();
  busyOperations.clear();
  busyListeners.clear();
}
