// A save on a station whose disk is full: the native core refuses the
// transaction for lack of space and the grader is told so in plain words;
// nothing is written, and the first save after space is freed commits. The
// station's folder is a small tmpfs of its own (mounting needs root).
import { execFileSync } from "node:child_process";
import { closeSync, mkdtempSync, openSync, rmSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, expect, it } from "vitest";
import { failureOf, startStation, type Station } from "../../database/test/station";
import { DISK_FULL_REFUSAL, saveEvaluation } from "./EvaluationStore";
import { count, grading, seed } from "./test/fixture";

const disk = mkdtempSync(path.join(tmpdir(), "mx-disco-cheio-"));
const mounted = (() => {
  try {
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=16m", "tmpfs", disk], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
})();

let station: Station | undefined;
afterAll(async () => {
  await station?.stop();
  if (mounted) execFileSync("umount", ["-l", disk]);
  rmSync(disk, { recursive: true, force: true });
});

/** Writes a filler file until the disk refuses another byte. */
function fill(): string {
  const filler = path.join(disk, "filler");
  const fd = openSync(filler, "w");
  try {
    for (const size of [1 << 16, 512, 1]) {
      const chunk = Buffer.alloc(size, 0x66);
      for (;;) {
        try {
          if (writeSync(fd, chunk) < size) break;
        } catch (error) {
          expect((error as NodeJS.ErrnoException).code).toBe("ENOSPC");
          break;
        }
      }
    }
  } finally {
    closeSync(fd);
  }
  return filler;
}

it.skipIf(!mounted)(
  "refuses a save on a full disk in plain words, keeps the database whole, saves once space is freed",
  async () => {
    station = await startStation(disk);
    const db = await station.layer.initDatabase();
    await seed(db);
    const saving = grading(1);

    const filler = fill();
    expect(await failureOf(saveEvaluation(db, saving))).toBe(DISK_FULL_REFUSAL);

    rmSync(filler);
    expect(await count(db, "avaliacoes_locais")).toBe(0);
    expect(await db.select("PRAGMA integrity_check")).toEqual([{ integrity_check: "ok" }]);
    const saved = await saveEvaluation(db, saving);
    expect(await count(db, "avaliacoes_locais", "id = ? AND status = 'PENDENTE'", [saved.id])).toBe(1);
  },
);
