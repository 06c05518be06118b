// What the session service asks of the document vault and of the batch
// pre-load at every change of who is signed in: unlock the vault with the
// typed password, forget its keys, cancel running pre-loads. The vault and the
// pre-load connect their own functions here when their modules load; until a
// module is connected its part does nothing (there is nothing of it to
// unlock, forget or cancel).
import type { DatabaseHandle } from "../../database/types";

export interface SessionHooks {
  /** Puts the owner's data key for that server into the keyring (may create one). */
  desbloquear(db: DatabaseHandle, ownerId: string, serverUrl: string, password: string): Promise<void>;
  /** Forgets the whole keyring and releases the vault session. */
  esquecerChaves(): void;
  /** Cancels every running pre-load. */
  cancelAllPreloads(): void;
}

const defaults: SessionHooks = {
  desbloquear: async () => {},
  esquecerChaves: () => {},
  cancelAllPreloads: () => {},
};

let current: SessionHooks = { ...defaults };

/** Connects the given functions; the others keep what they were. */
export function connectSessionHooks(hooks: Partial<SessionHooks>): void {
  current = { ...current, ...hooks };
}

/** Back to nothing connected (tests). */
export function resetSessionHooks(): void {
  current = { ...defaults };
}

export function sessionHooks(): SessionHooks {
  return current;
}
