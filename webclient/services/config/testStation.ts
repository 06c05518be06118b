// Test support: a station folder on disk served by the native harness, with
// web client code reaching it through invoke.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { installHarnessBridge, startHarness, type Harness } from "../../test/harness";

export interface TestStation {
  /** The executable's folder (the portable medium). */
  media: string;
  harness: Harness;
  /** Writes a file below the station's root ("midia/..." is the medium,
   *  "config/<app id>/..." the installed storage folder); returns its path. */
  write(relative: string, content: string | Uint8Array): string;
  stop(): Promise<void>;
}

/**
 * Starts the harness for a station. Portable mode puts a `dados` folder beside
 * the executable, so the storage folder is media/dados.
 */
export async function startStation(options: { portable: boolean }): Promise<TestStation> {
  const root = mkdtempSync(path.join(tmpdir(), "mx-config-"));
  const media = path.join(root, "midia");
  mkdirSync(media, { recursive: true });
  writeFileSync(path.join(media, "mirtandex"), "");
  if (options.portable) mkdirSync(path.join(media, "dados"));
  const harness = await startHarness({
    executable: path.join(media, "mirtandex"),
    configHome: path.join(root, "config"),
    env: { XDG_DATA_HOME: path.join(root, "data") },
  });
  const uninstall = installHarnessBridge(harness);
  return {
    media,
    harness,
    write(relative, content) {
      const file = path.join(root, relative);
      mkdirSync(path.dirname(file), { recursive: true });
      writeFileSync(file, content);
      return file;
    },
    async stop() {
      uninstall();
      await harness.stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
}
