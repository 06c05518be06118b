// What the preference panel needs of the application shell: error notices in
// the notification centre and the supervision tone. The shell connects its
// notification centre with connectNoticeCentre; until then an error is shown
// only inside the panel itself.
import { useEffect, useRef } from "react";

export interface ErrorNotice {
  id: string;
  mensagem: string;
  tipo: "erro";
}

let postNotice: ((notice: ErrorNotice) => void) | null = null;
let noticeCounter = 0;

export function connectNoticeCentre(post: ((notice: ErrorNotice) => void) | null): void {
  postNotice = post;
}

/** Posts every new non-empty message as an error notice under `key`. */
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
    noticeCounter += 1;
    postNotice?.({ id: `erro:${key}:${noticeCounter}`, mensagem: text, tipo: "erro" });
  }, [key, message]);
}

let audio: AudioContext | null = null;

/** The supervision tone: a 587.33 Hz sine for 240 ms. */
export function playSupervisionSound(): void {
  const Ctor = typeof window !== "undefined" ? window.AudioContext : undefined;
  if (!Ctor) return;
  audio ??= new Ctor();
  const ctx = audio;
  const start = () => {
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = "sine";
    osc.frequency.value = 587.33;
    gain.gain.value = 0.2;
    osc.connect(gain).connect(ctx.destination);
    osc.start();
    osc.stop(ctx.currentTime + 0.24);
  };
  if (ctx.state === "suspended") void ctx.resume().then(start, () => undefined);
  else start();
}
