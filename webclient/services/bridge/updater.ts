// Script-side bindings of the update bridge, loaded on demand by the update client.
import { invoke, listen } from "./core";

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: Record<string, never> };

/** Update metadata as the native check answers it. */
export interface UpdateMetadata {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
  rid: number;
}

export interface CheckOptions {
  /** Replaces the target name put into the update endpoint. */
  target?: string;
}

/** Window event carrying download progress ({rid, event, data}). */
export const DOWNLOAD_EVENT = "updater://download";

/** One update offered by the server, held by the native bridge under `rid`. */
export class Update {
  readonly version: string;
  readonly currentVersion: string;
  readonly date: string | null;
  readonly body: string | null;
  readonly rawJson: unknown;
  readonly rid: number;

  constructor(metadata: UpdateMetadata) {
    this.version = metadata.version;
    this.currentVersion = metadata.currentVersion;
    this.date = metadata.date ?? null;
    this.body = metadata.body ?? null;
    this.rawJson = metadata.rawJson;
    this.rid = metadata.rid;
  }

  private async withProgress(cmd: string, onEvent?: (event: DownloadEvent) => void): Promise<void> {
    const stop = onEvent
      ? listen(DOWNLOAD_EVENT, (payload) => {
          const p = payload as { rid?: number } & DownloadEvent;
          if (p?.rid === this.rid) onEvent({ event: p.event, data: p.data } as DownloadEvent);
        })
      : () => {};
    try {
      await invoke(cmd, { rid: this.rid });
    } finally {
      stop();
    }
  }

  /** Downloads the package; the bridge verifies its signature before it answers. */
  download(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    return this.withProgress("plugin:updater|download", onEvent);
  }

  /** Verifies the downloaded package again and replaces the station's executable. */
  async install(): Promise<void> {
    await invoke("plugin:updater|install", { rid: this.rid });
  }

  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    return this.withProgress("plugin:updater|download_and_install", onEvent);
  }

  /** Releases the bridge's handle. */
  async close(): Promise<void> {
    await invoke("plugin:resources|close", { rid: this.rid });
  }
}

/** Asks the update bridge directly; null when there is no update. */
export async function check(options: CheckOptions = {}): Promise<Update | null> {
  const metadata = await invoke<UpdateMetadata | null>("plugin:updater|check", { target: options.target ?? null });
  return metadata ? new Update(metadata) : null;
}
