// Where the notice list sits: at the top right, below the header (whose
// controls stay reachable), and clear of every open dialog's panel, so that a
// notice never covers a button the user must reach. The rule is pure; the
// list measures the page and applies it.

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface NoticePlacement {
  /** Distance of the list's top from the window's top, in px. */
  top: number;
  width: number;
  maxHeight: number;
  /**
   * No free place beside, above or below a dialog: the list goes under the
   * dialogs' layer, dimmed by their backdrop, until they close.
   */
  underDialogs: boolean;
}

export const NOTICE_MARGIN = 16;
const GAP = 8;
const MAX_WIDTH = 448; // 28rem
const MIN_WIDTH = 240;
const MIN_HEIGHT = 96;

const overlaps = (a: Box, b: Box) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

/**
 * The list's place for a window of `view` size, a header whose bottom edge is
 * at `headerBottom` (negative when scrolled away), the open dialogs' panels
 * and the height the list's notices need.
 */
export function placeNotices(
  view: { width: number; height: number },
  headerBottom: number,
  dialogs: readonly Box[],
  listHeight: number,
): NoticePlacement {
  const right = view.width - NOTICE_MARGIN;
  let top = headerBottom > 0 ? headerBottom + GAP : NOTICE_MARGIN;
  let width = Math.max(0, Math.min(MAX_WIDTH, view.width - 2 * NOTICE_MARGIN));
  let maxHeight = Math.max(0, Math.min(view.height * 0.8, view.height - NOTICE_MARGIN - top));
  for (const dialog of dialogs) {
    const column = { left: right - width, right, top, bottom: top + Math.min(listHeight, maxHeight) };
    if (!overlaps(column, dialog)) continue;
    const besideWidth = right - (dialog.right + GAP);
    const aboveHeight = dialog.top - GAP - top;
    const belowTop = dialog.bottom + GAP;
    const belowHeight = Math.min(view.height * 0.8, view.height - NOTICE_MARGIN - belowTop);
    if (besideWidth >= MIN_WIDTH) {
      width = Math.min(width, besideWidth);
    } else if (aboveHeight >= MIN_HEIGHT) {
      maxHeight = Math.min(maxHeight, aboveHeight);
    } else if (belowHeight >= MIN_HEIGHT) {
      top = belowTop;
      maxHeight = belowHeight;
    } else {
      return { top: headerBottom > 0 ? headerBottom + GAP : NOTICE_MARGIN, width, maxHeight, underDialogs: true };
    }
  }
  return { top, width, maxHeight, underDialogs: false };
}
