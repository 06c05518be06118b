// Script-side binding of the process bridge, loaded on demand after an update.
import { invoke } from "./core";

/**
 * Restarts the station: the application goes through its exit, then a new
 * process of the same executable starts. Normally this never settles.
 */
export async function relaunch(): Promise<void> {
  await invoke("plugin:process|restart");
}
