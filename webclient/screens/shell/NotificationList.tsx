// The notice list: a fixed landmark at the top right of the window, below the
// header and above every other layer, placed clear of the header's controls
// and of any open dialog's panel. Error notices are announced as alerts, the
// others as status messages; each can be dismissed, and one with an action
// opens it.
import { useLayoutEffect, useRef, useState, type RefObject } from "react";
import { dismissNotice, useNotices, type Notice } from "../../services/notices";
import { placeNotices, type Box, type NoticePlacement } from "./noticePlacement";

/** The elements (the header, the sticky representation banner) whose lowest bottom edge the notices (and the screens' toasts) start under. */
export const NOTICE_TOP_ATTRIBUTE = "data-topo-avisos";
/** Root style property holding the notices' top edge, for the screens' toasts. */
export const NOTICE_TOP_PROPERTY = "--mx-topo-avisos";

function NoticeItem({ notice }: { notice: Notice }) {
  const tipo = notice.tipo ?? "sucesso";
  return (
    <div
      role={tipo === "erro" ? "alert" : "status"}
      data-testid="notificacao"
      className={`notificacao notificacao-${tipo} animate-fade-in pointer-events-auto flex items-start gap-3 rounded-lg bg-brand-surface p-3 text-brand-text shadow-lg`}
    >
      <div className="min-w-0 flex-1">
        <p className="break-words font-bold">{notice.mensagem}</p>
        {notice.acao && (
          <button type="button" className="acao mt-2 min-h-0 px-3 py-1 text-sm" onClick={() => notice.acao?.()}>
            Abrir contexto
          </button>
        )}
      </div>
      <button
        type="button"
        aria-label="Fechar notificação"
        className="rounded px-2 text-lg leading-none text-brand-muted hover:bg-brand-surface-hover"
        onClick={() => dismissNotice(notice.id)}
      >
        ×
      </button>
    </div>
  );
}

function openDialogPanels(view: { width: number; height: number }): Box[] {
  const boxes: Box[] = [];
  for (const dialog of document.querySelectorAll<HTMLElement>('[aria-modal="true"]')) {
    let rect = dialog.getBoundingClientRect();
    if (rect.width === 0 && rect.height === 0) continue;
    // a dialog role on the backdrop itself: its panel is what must stay clear
    const panel = dialog.firstElementChild;
    if (rect.width >= view.width - 1 && rect.height >= view.height - 1 && panel) rect = panel.getBoundingClientRect();
    boxes.push({ left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom });
  }
  return boxes;
}

function headerBottom(): number {
  return Math.max(
    0,
    ...[...document.querySelectorAll(`[${NOTICE_TOP_ATTRIBUTE}]`)].map((el) => el.getBoundingClientRect().bottom),
  );
}

function measure(list: HTMLElement | null): NoticePlacement {
  const view = { width: window.innerWidth, height: window.innerHeight };
  return placeNotices(view, headerBottom(), openDialogPanels(view), list?.scrollHeight ?? 0);
}

const same = (a: NoticePlacement, b: NoticePlacement) =>
  a.top === b.top && a.width === b.width && a.maxHeight === b.maxHeight && a.underDialogs === b.underDialogs;

/** Follows the header, the window and the open dialogs. */
function usePlacement(list: RefObject<HTMLElement | null>, count: number): NoticePlacement {
  const [placement, setPlacement] = useState<NoticePlacement>(() =>
    typeof window === "undefined" ? { top: 16, width: 448, maxHeight: 0, underDialogs: false } : measure(null),
  );
  useLayoutEffect(() => {
    let frame = 0;
    const update = () => {
      frame = 0;
      const next = measure(list.current);
      // the toasts keep the list's place under the header (they do not move around dialogs: they lie under them)
      document.documentElement.style.setProperty(
        NOTICE_TOP_PROPERTY,
        `${placeNotices({ width: window.innerWidth, height: window.innerHeight }, headerBottom(), [], 0).top}px`,
      );
      setPlacement((current) => (same(current, next) ? current : next));
    };
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(update);
    };
    update();
    window.addEventListener("resize", schedule);
    window.addEventListener("scroll", schedule, { capture: true, passive: true });
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(schedule);
    for (const el of document.querySelectorAll(`[${NOTICE_TOP_ATTRIBUTE}]`)) resized?.observe(el);
    if (list.current) resized?.observe(list.current);
    // dialogs opening, closing or growing; the representation banner coming or going
    const mutations = new MutationObserver(schedule);
    mutations.observe(document.body, { childList: true, subtree: true, attributeFilter: ["aria-modal", "hidden"] });
    return () => {
      if (frame) cancelAnimationFrame(frame);
      window.removeEventListener("resize", schedule);
      window.removeEventListener("scroll", schedule, { capture: true });
      resized?.disconnect();
      mutations.disconnect();
    };
  }, [list, count]);
  return placement;
}

export function NotificationList() {
  const notices = useNotices();
  const list = useRef<HTMLElement>(null);
  const placement = usePlacement(list, notices.length);
  return (
    <section
      ref={list}
      aria-label="Notificações"
      data-sob-dialogos={placement.underDialogs || undefined}
      style={{ top: placement.top, width: placement.width, maxHeight: placement.maxHeight }}
      className={`pointer-events-none fixed right-4 flex flex-col gap-2 overflow-y-auto ${
        placement.underDialogs ? "z-30" : "z-[2147483647]"
      }`}
    >
      {notices.map((notice) => (
        <NoticeItem key={notice.id} notice={notice} />
      ))}
    </section>
  );
}
