import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  levelAt,
  playConfirmationBeep,
  playErrorBeep,
  playSupervisionSound,
  resetAlertSoundForTests,
} from "./AlertSound";

// A recording stand-in for the web view's audio output.
type Call = [string, ...number[]];

class FakeParam {
  calls: Call[] = [];
  value = 0;
  setValueAtTime(v: number, t: number) {
    this.calls.push(["set", v, t]);
  }
  linearRampToValueAtTime(v: number, t: number) {
    this.calls.push(["linear", v, t]);
  }
  exponentialRampToValueAtTime(v: number, t: number) {
    this.calls.push(["exp", v, t]);
  }
  cancelScheduledValues(t: number) {
    this.calls.push(["cancel", t]);
  }
}

class FakeOscillator {
  type = "";
  frequency = new FakeParam();
  starts: number[] = [];
  stops: number[] = [];
  onended: (() => void) | null = null;
  disconnected = false;
  connect<T>(n: T) {
    return n;
  }
  disconnect() {
    this.disconnected = true;
  }
  start(t: number) {
    this.starts.push(t);
  }
  stop(t: number) {
    this.stops.push(t);
  }
}

class FakeGain {
  gain = new FakeParam();
  connect<T>(n: T) {
    return n;
  }
  disconnect() {}
}

class FakeContext {
  static instances: FakeContext[] = [];
  currentTime = 1;
  state: "running" | "suspended" = "running";
  destination = {};
  oscillators: FakeOscillator[] = [];
  gains: FakeGain[] = [];
  resumes: Array<{ resolve: () => void; reject: (e: unknown) => void }> = [];
  constructor() {
    FakeContext.instances.push(this);
  }
  createOscillator() {
    const o = new FakeOscillator();
    this.oscillators.push(o);
    return o;
  }
  createGain() {
    const g = new FakeGain();
    this.gains.push(g);
    return g;
  }
  resume() {
    return new Promise<void>((resolve, reject) => this.resumes.push({ resolve, reject }));
  }
}

const g = globalThis as unknown as { AudioContext?: unknown };
let ctx: () => FakeContext;

beforeEach(() => {
  FakeContext.instances = [];
  g.AudioContext = FakeContext;
  resetAlertSoundForTests();
  ctx = () => FakeContext.instances[0];
});

afterEach(() => {
  delete g.AudioContext;
});

const freq = (o: FakeOscillator) => o.frequency.calls[0][1];
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("AlertSound", () => {
  it("plays each tone as a sine with its envelope, sharing one output", () => {
    for (const [play, f, d] of [
      [playConfirmationBeep, 880, 0.06],
      [playErrorBeep, 220, 0.15],
      [playSupervisionSound, 587.33, 0.24],
    ] as const) {
      resetAlertSoundForTests();
      FakeContext.instances = [];
      play();
      const o = ctx().oscillators[0];
      expect(o.type).toBe("sine");
      expect(freq(o)).toBe(f);
      expect(o.starts[0]).toBeCloseTo(1.01);
      expect(o.stops[0]).toBeCloseTo(1.01 + d);
      expect(ctx().gains[0].gain.calls).toEqual([
        ["set", 0, o.starts[0]],
        ["linear", 0.15, expect.closeTo(1.014)],
        ["exp", 0.0001, expect.closeTo(1.01 + d)],
      ]);
    }
    playConfirmationBeep();
    expect(FakeContext.instances).toHaveLength(1);
  });

  it("cuts a sounding tone from its present level in 4 ms", () => {
    playConfirmationBeep(); // 1.01 .. 1.07
    ctx().currentTime = 1.04;
    playErrorBeep();
    const [first, second] = ctx().oscillators;
    const calls = ctx().gains[0].gain.calls.slice(3);
    const expected = levelAt({ start: 1.01, end: 1.07 }, 1.04);
    expect(expected).toBeGreaterThan(0);
    expect(expected).toBeLessThan(0.15);
    expect(calls).toEqual([
      ["cancel", 1.04],
      ["set", expected, 1.04],
      ["linear", 0, expect.closeTo(1.044)],
    ]);
    expect(first.stops[1]).toBeCloseTo(1.044);
    expect(freq(second)).toBe(220);
  });

  it("never cuts the error tone: a later tone, error or not, is dropped while it sounds", () => {
    playErrorBeep(); // 1.01 .. 1.16
    ctx().currentTime = 1.05;
    playConfirmationBeep();
    playErrorBeep();
    expect(ctx().oscillators).toHaveLength(1);
    ctx().currentTime = 1.2; // the error tone has ended
    playConfirmationBeep();
    expect(ctx().oscillators).toHaveLength(2);
  });

  it("levels during the attack and the fall", () => {
    const tone = { start: 1, end: 1.1 };
    expect(levelAt(tone, 0.9)).toBe(0);
    expect(levelAt(tone, 1.002)).toBeCloseTo(0.075);
    expect(levelAt(tone, 1.004)).toBeCloseTo(0.15);
    expect(levelAt(tone, 1.1)).toBeCloseTo(0.0001);
  });

  it("keeps one waiting tone while the output resumes, the error tone first, and drops it when a newer request came", async () => {
    playConfirmationBeep();
    ctx().state = "suspended";
    ctx().oscillators.length = 0;
    playErrorBeep();
    playConfirmationBeep(); // the waiting error tone is kept
    expect(ctx().resumes).toHaveLength(2);
    ctx().state = "running";
    ctx().resumes[1].resolve();
    ctx().resumes[0].resolve(); // an older request: nothing
    await flush();
    expect(ctx().oscillators.map(freq)).toEqual([220]);

    ctx().state = "suspended";
    playSupervisionSound();
    playConfirmationBeep();
    ctx().state = "running";
    ctx().resumes[2].resolve(); // superseded by the later request
    await flush();
    expect(ctx().oscillators).toHaveLength(1);
    ctx().currentTime = 5;
    ctx().resumes[3].resolve();
    await flush();
    expect(ctx().oscillators.map(freq)).toEqual([220, 880]);
  });

  it("is silent without an audio output and when the output fails", async () => {
    delete g.AudioContext;
    resetAlertSoundForTests();
    expect(() => playErrorBeep()).not.toThrow();
    g.AudioContext = class {
      constructor() {
        throw new Error("no device");
      }
    };
    resetAlertSoundForTests();
    expect(() => playErrorBeep()).not.toThrow();
    g.AudioContext = FakeContext;
    resetAlertSoundForTests();
    playConfirmationBeep();
    ctx().state = "suspended";
    playErrorBeep();
    ctx().resumes[0].reject(new Error("denied"));
    await flush();
    ctx().state = "running";
    ctx().currentTime = 3;
    playConfirmationBeep(); // the failed waiting tone was forgotten
    expect(ctx().oscillators.map(freq)).toEqual([880, 880]);
  });
});
