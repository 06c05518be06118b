// The page-wide notification centre: one list of at most eight notices, in
// order of arrival, that every screen may post into. A notice whose id is
// already listed is ignored; subscribers hear of every change. The shell
// empties the list whenever the signed-in identity changes, so no notice of
// one user, session, representation or server is ever seen under another.
import { useEffect, useRef, useSyncExternalStore } from "react";

export type NoticeType = "erro" | "sucesso" | "supervisao";

export interface Notice {
  id: string;
  mensagem: string;
  tipo?: NoticeType;
  escopo?: string;
  acao?: () => void;
}

export const MAX_NOTICES = 8;
export const SUPERVISION_PREFIX = "supervisao:";

let notices: readonly Notice[] = [];
const subscribers = new Set<() => void>();
// Counts error notices for the whole life of the page; never goes back.
let errorCounter = 0;

function replace(next: readonly Notice[]): void {
  if (next === notices) return;
  notices = next;
  for (const listener of Array.from(subscribers)) listener();
}

/** The listed notices, oldest first; a new array after every change. */
export function getNotices(): readonly Notice[] {
  return notices;
}

export function subscribeNotices(listener: () => void): () => void {
  subscribers.add(listener);
  return () => {
    subscribers.delete(listener);
  };
}

/** Adds the notice unless one with the same id is listed; keeps the 8 most recent. */
export function postNotice(notice: Notice): void {
  if (notices.some((n) => n.id === notice.id)) return;
  const next = [...notices, { ...notice }];
  replace(next.length > MAX_NOTICES ? next.slice(next.length - MAX_NOTICES) : next);
}

export function dismissNotice(id: string): void {
  if (!notices.some((n) => n.id === id)) return;
  replace(notices.filter((n) => n.id !== id));
}

/** Ids, without their prefix, of the supervision notices of a scope. */
export function supervisionNoticeIds(scope: string): string[] {
  return notices
    .filter((n) => n.escopo === scope && n.id.startsWith(SUPERVISION_PREFIX))
    .map((n) => n.id.slice(SUPERVISION_PREFIX.length));
}

export function clearNoticeScope(scope: string): void {
  if (!notices.some((n) => n.escopo === scope)) return;
  replace(notices.filter((n) => n.escopo !== scope));
}

export function clearAllNotices(): void {
  if (notices.length > 0) replace([]);
}

/** The next id of an error notice under `key`: "erro:{key}:{n}". */
export function nextErrorNoticeId(key: string): string {
  errorCounter += 1;
  return `erro:${key}:${errorCounter}`;
}

/** Posts an error notice under `key` with a fresh id. */
export function postErrorNotice(key: string, mensagem: string): void {
  postNotice({ id: nextErrorNoticeId(key), mensagem, tipo: "erro" });
}

/**
 * Screen-side hook: posts every new non-empty message as an error notice
 * under `key`. The same text twice in a row posts once; an empty message only
 * resets the memory, so the same text later makes a new notice.
 */
export function useErrorNotice(key: string, message: string | null | undefined): void {
  const last = useRef("");
  useEffect(() => {
    const text = message ?? "";
    if (text === "") {
      last.current = "";
      return;
    }
    if (text === last.current) return;
    last.current = text;
    postErrorNotice(key, text);
  }, [key, message]);
}

/** The notice list, following every change. */
export function useNotices(): readonly Notice[] {
  return useSyncExternalStore(subscribeNotices, getNotices, getNotices);
}

/** Test support: empties the list and forgets the subscribers. */
export function resetNoticesForTests(): void {
  notices = [];
  subscribers.clear();
}
