// The station's short sine tones on one shared audio output. A new tone cuts
// the one still sounding within 4 ms instead of mixing with it, except that
// the error tone is never cut; while the output is suspended one tone waits
// for it to resume (the error tone first). Without an audio output nothing is
// played, and no failure of the output ever reaches the caller.

const PEAK = 0.15;
const FLOOR = 0.0001;
const ATTACK_S = 0.004;
const CUT_S = 0.004;
const LEAD_S = 0.01;
export const ERROR_FREQUENCY = 220;

interface Tone {
  frequency: number;
  durationMs: number;
}

interface Sounding {
  oscillator: OscillatorNode;
  gain: GainNode;
  frequency: number;
  start: number;
  end: number;
}

type AudioContextConstructor = new () => AudioContext;

let output: AudioContext | null = null;
let noOutput = false;
let sounding: Sounding | null = null;
let waiting: Tone | null = null;
let requests = 0;

function audioConstructor(): AudioContextConstructor | undefined {
  const scope = globalThis as unknown as {
    AudioContext?: AudioContextConstructor;
    webkitAudioContext?: AudioContextConstructor;
  };
  return scope.AudioContext ?? scope.webkitAudioContext;
}

function sharedOutput(): AudioContext | null {
  if (output || noOutput) return output;
  const Ctor = audioConstructor();
  if (!Ctor) {
    noOutput = true;
    return null;
  }
  try {
    output = new Ctor();
  } catch {
    noOutput = true;
  }
  return output;
}

/** Level of a sounding tone at time t, following its attack and exponential fall. */
export function levelAt(tone: { start: number; end: number }, t: number): number {
  if (t < tone.start) return 0;
  if (t < tone.start + ATTACK_S) return (PEAK * (t - tone.start)) / ATTACK_S;
  const span = tone.end - tone.start - ATTACK_S;
  const progress = span > 0 ? Math.min(1, (t - tone.start - ATTACK_S) / span) : 1;
  return PEAK * Math.pow(FLOOR / PEAK, progress);
}

function sound(ctx: AudioContext, tone: Tone): void {
  const t = ctx.currentTime;
  const current = sounding && t < sounding.end ? sounding : null;
  if (current && current.frequency === ERROR_FREQUENCY) return;
  if (current) {
    const level = levelAt(current, t);
    const param = current.gain.gain;
    param.cancelScheduledValues(t);
    param.setValueAtTime(level, t);
    param.linearRampToValueAtTime(0, t + CUT_S);
    current.oscillator.stop(t + CUT_S);
  }
  const start = t + LEAD_S;
  const end = start + tone.durationMs / 1000;
  const oscillator = ctx.createOscillator();
  const gain = ctx.createGain();
  oscillator.type = "sine";
  oscillator.frequency.setValueAtTime(tone.frequency, start);
  gain.gain.setValueAtTime(0, start);
  gain.gain.linearRampToValueAtTime(PEAK, start + ATTACK_S);
  gain.gain.exponentialRampToValueAtTime(FLOOR, end);
  oscillator.connect(gain);
  gain.connect(ctx.destination);
  const entry: Sounding = { oscillator, gain, frequency: tone.frequency, start, end };
  oscillator.onended = () => {
    try {
      oscillator.disconnect();
      gain.disconnect();
    } catch {
      // already disconnected
    }
    if (sounding === entry) sounding = null;
  };
  sounding = entry;
  oscillator.start(start);
  oscillator.stop(end);
}

/** Plays a sine tone of `frequency` Hz for `durationMs`. */
export function playTone(frequency: number, durationMs: number): void {
  try {
    const ctx = sharedOutput();
    if (!ctx) return;
    requests += 1;
    const mine = requests;
    const tone: Tone =
      waiting && waiting.frequency === ERROR_FREQUENCY && frequency !== ERROR_FREQUENCY
        ? waiting
        : { frequency, durationMs };
    if (ctx.state === "suspended") {
      waiting = tone;
      void ctx.resume().then(
        () => {
          if (output !== ctx || mine !== requests || ctx.state !== "running") return;
          const next = waiting;
          waiting = null;
          if (next) {
            try {
              sound(ctx, next);
            } catch {
              // the output failed; the tone is lost
            }
          }
        },
        () => {
          if (mine === requests) waiting = null;
        },
      );
      return;
    }
    waiting = null;
    if (ctx.state === "running") sound(ctx, tone);
  } catch {
    // any failure of the audio output is ignored
  }
}

/** A grade entered on the grade grid (when beeps are enabled). */
export function playConfirmationBeep(): void {
  playTone(880, 60);
}

/** A refused key, a bad scan, a refused exam. */
export function playErrorBeep(): void {
  playTone(ERROR_FREQUENCY, 150);
}

/** A new supervision alert. */
export function playSupervisionSound(): void {
  playTone(587.33, 240);
}

/** Test support: forgets the shared output and every tone. */
export function resetAlertSoundForTests(): void {
  output = null;
  noOutput = false;
  sounding = null;
  waiting = null;
  requests = 0;
}
