import { describe, expect, it } from "vitest";
import { placeNotices, type Box } from "./noticePlacement";

const view = { width: 1280, height: 800 };
const box = (left: number, top: number, right: number, bottom: number): Box => ({ left, top, right, bottom });

describe("notice placement", () => {
  it.each([
    [
      "below the header, full width, no dialog",
      72,
      [],
      120,
      { top: 80, width: 448, maxHeight: 640, underDialogs: false },
    ],
    [
      "header scrolled away: the window's margin",
      -40,
      [],
      120,
      { top: 16, width: 448, maxHeight: 640, underDialogs: false },
    ],
    // a 32rem dialog in the middle leaves a column at its right
    [
      "beside a narrow dialog",
      72,
      [box(384, 150, 896, 600)],
      120,
      { top: 80, width: 360, maxHeight: 640, underDialogs: false },
    ],
    // a dialog lower down that the notices do not reach changes nothing
    [
      "above a dialog out of reach",
      72,
      [box(160, 400, 1120, 700)],
      120,
      { top: 80, width: 448, maxHeight: 640, underDialogs: false },
    ],
    // a wide dialog the notices would reach: they stop above it
    [
      "above a wide dialog",
      72,
      [box(160, 300, 1120, 700)],
      400,
      { top: 80, width: 448, maxHeight: 212, underDialogs: false },
    ],
    // a wide dialog right under the header: below it
    [
      "below a wide dialog",
      72,
      [box(0, 120, 1280, 300)],
      120,
      { top: 308, width: 448, maxHeight: 476, underDialogs: false },
    ],
    // the sync audit dialog: 960 px wide, almost the window's height
    [
      "under a dialog that leaves no room",
      72,
      [box(160, 40, 1120, 760)],
      120,
      { top: 80, width: 448, maxHeight: 640, underDialogs: true },
    ],
  ])("%s", (_case, headerBottom, dialogs, listHeight, expected) => {
    expect(placeNotices(view, headerBottom, dialogs, listHeight)).toEqual(expected);
  });
});
