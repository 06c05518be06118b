// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBurstDetector, type BarcodeScannerOptions } from "./barcodeScanner";
import { createPasswordScannerGuard } from "./passwordGuard";

let clock = 0;
beforeEach(() => {
  vi.useFakeTimers();
  clock = 0;
});
afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = "";
});

interface Pressed {
  key: string;
  prevented: boolean;
  stopped: boolean;
}

function press(
  detector: { handleKey(e: never): void },
  key: string,
  extra: Partial<{ code: string; target: EventTarget; repeat: boolean; ctrlKey: boolean; timeStamp: number }> = {},
): Pressed {
  const result: Pressed = { key, prevented: false, stopped: false };
  detector.handleKey({
    key,
    code: extra.code,
    target: extra.target ?? document.body,
    repeat: extra.repeat ?? false,
    ctrlKey: extra.ctrlKey ?? false,
    timeStamp: extra.timeStamp,
    preventDefault: () => {
      result.prevented = true;
    },
    stopPropagation: () => {
      result.stopped = true;
    },
  } as never);
  return result;
}

/** Types the keys `gap` ms apart on the fake clock; returns the last key's fate. */
function typeKeys(
  detector: { handleKey(e: never): void },
  keys: string[],
  gap: number,
  target?: EventTarget,
): Pressed[] {
  return keys.map((key, i) => {
    if (i > 0) {
      clock += gap;
      vi.advanceTimersByTime(gap);
    }
    return press(detector, key, target ? { target } : {});
  });
}

function setup(options: Partial<BarcodeScannerOptions> = {}) {
  const calls = {
    leituras: [] as string[],
    invalidas: [] as [string, string][],
    expiradas: 0,
    inicios: 0,
    buffers: [] as string[],
  };
  const opts: BarcodeScannerOptions = {
    ativo: true,
    onLeitura: (_label, text) => calls.leituras.push(text),
    onLeituraInvalida: (motivo, text) => calls.invalidas.push([motivo, text]),
    onRajadaExpirada: () => calls.expiradas++,
    onInicioSequencia: () => calls.inicios++,
    onBufferChange: (b) => calls.buffers.push(b),
    ...options,
  };
  const detector = createBurstDetector(
    () => opts,
    () => clock,
  );
  return { detector, calls };
}

const digits = (text: string) => [...text];

describe("barcode burst detection", () => {
  it.each([false, true])(
    "12 digits 10 ms apart and Enter are one read whose Enter does not reach the page (capture %s)",
    (faseCaptura) => {
      const { detector, calls } = setup({ faseCaptura });
      const fates = typeKeys(detector, [...digits("011500340110"), "Enter"], 10);
      expect(calls.leituras).toEqual(["011500340110"]);
      expect(calls.inicios).toBe(1);
      expect(fates[12].prevented).toBe(true);
      expect(fates[12].stopped).toBe(faseCaptura);
      expect(calls.buffers.at(-1)).toBe("");
    },
  );

  it("keys 60 ms apart never form a burst and their Enter is left alone", () => {
    const { detector, calls } = setup();
    const fates = typeKeys(detector, [...digits("011500340110"), "Enter"], 60);
    expect(calls.leituras).toEqual([]);
    expect(calls.invalidas).toEqual([]);
    expect(fates[12].prevented).toBe(false);
  });

  it("in capture mode 9 digits and a 51 ms pause expire the burst; the next Enter is swallowed once", () => {
    const { detector, calls } = setup({ faseCaptura: true });
    typeKeys(detector, digits("123456789"), 10);
    vi.advanceTimersByTime(50);
    expect(calls.expiradas).toBe(0);
    vi.advanceTimersByTime(1);
    clock += 51;
    expect(calls.expiradas).toBe(1);
    clock += 200;
    const enter = press(detector, "Enter");
    expect(enter.prevented && enter.stopped).toBe(true);
    const second = press(detector, "Enter");
    expect(second.prevented).toBe(false);
    expect(calls.leituras).toEqual([]);
  });

  // A page busy rendering hears keys late, the expiry timer running before
  // them or not. Their typing times, not the hearing, decide.
  it.each([
    ["typed 10 ms apart, heard 80 ms late after the timer ran", 10, true, ["011500340110"], 1],
    ["typed 10 ms apart, heard 80 ms late before the timer ran", 10, false, ["011500340110"], 0],
    ["typed after a real 80 ms pause", 80, true, [], 1],
    ["typed after a real 80 ms pause, heard before the timer ran", 80, false, [], 1],
  ])("in capture mode, keys %s", (_name, typedGap, timerFirst, reads, expired) => {
    const { detector, calls } = setup({ faseCaptura: true });
    const label = digits("011500340110");
    let typed = 1_000;
    for (const key of label.slice(0, 9)) {
      press(detector, key, { timeStamp: typed });
      typed += 10;
      clock += 10;
      vi.advanceTimersByTime(10);
    }
    // the page is busy; its expiry timer may run before the next keys are heard
    clock += 70;
    if (timerFirst) vi.advanceTimersByTime(70);
    typed += typedGap - 10;
    const late = [...label.slice(9), "Enter"].map((key) => {
      const fate = press(detector, key, { timeStamp: typed });
      typed += 10;
      clock += 1;
      return fate;
    });
    expect(calls.leituras).toEqual(reads);
    expect(calls.expiradas).toBe(expired);
    // a read ends with its Enter swallowed; keys after a real pause are left to the page
    expect(late[3].prevented).toBe(reads.length > 0);
  });

  it("a short burst stopping is not an expired read", () => {
    const { detector, calls } = setup({ faseCaptura: true });
    typeKeys(detector, digits("1234567"), 10);
    vi.advanceTimersByTime(60);
    expect(calls.expiradas).toBe(0);
    expect(press(detector, "Enter").prevented).toBe(false);
  });

  it("reports a bad burst as invalid with its text", () => {
    const { detector, calls } = setup();
    typeKeys(detector, [...digits("12345678901"), "Tab"], 5);
    typeKeys(detector, [..."1234567890A1", "Enter"], 5);
    expect(calls.invalidas).toEqual([
      ["tamanho", "12345678901"],
      ["caractere", "1234567890A1"],
    ]);
  });

  it("in capture mode a letter ends the burst, so only digits make a read", () => {
    const { detector, calls } = setup({ faseCaptura: true });
    typeKeys(detector, [..."1234567890A1", "Enter"], 5);
    expect(calls.leituras).toEqual([]);
    expect(calls.expiradas).toBe(1);
  });

  it("ignores bursts inside protected elements and editable fields outside the scope", () => {
    document.body.innerHTML = `<div data-barcode-protegido><input id="senha"></div><input id="livre"><div id="escopo"><input id="dentro"></div>`;
    const scope = document.getElementById("escopo")!;
    const { detector, calls } = setup({ escopoEditavel: scope });
    typeKeys(detector, [...digits("011500340110"), "Enter"], 5, document.getElementById("senha")!);
    typeKeys(detector, [...digits("011500340110"), "Enter"], 5, document.getElementById("livre")!);
    expect(calls.leituras).toEqual([]);
    typeKeys(detector, [...digits("011500340110"), "Enter"], 5, document.getElementById("dentro")!);
    expect(calls.leituras).toEqual(["011500340110"]);
  });

  it("leaves keypad digits to the page when asked, and drops bursts on modified or repeated keys", () => {
    const { detector, calls } = setup({ ignorarNumpad: true });
    for (const d of digits("01150034")) {
      clock += 5;
      press(detector, d, { code: `Numpad${d}` });
    }
    clock += 5;
    press(detector, "Enter");
    expect(calls.leituras).toEqual([]);
    typeKeys(detector, digits("0115003"), 5);
    clock += 5;
    press(detector, "4", { repeat: true });
    typeKeys(detector, [...digits("0110"), "Enter"], 5);
    expect(calls.leituras).toEqual([]);
  });
});

describe("password field guard", () => {
  function field() {
    const typed: string[] = [];
    const discarded = { n: 0 };
    const guard = createPasswordScannerGuard({
      inserir: (t) => typed.push(t),
      onLeituraDescartada: () => discarded.n++,
      agora: () => clock,
    });
    const key = (k: string, gap: number) => {
      clock += gap;
      vi.advanceTimersByTime(gap);
      return press({ handleKey: (e: never) => guard.handleKeyDown(e) }, k);
    };
    return { guard, typed, discarded, key };
  }

  it("types up to seven digits at any speed, as typed", () => {
    const { typed, key } = field();
    for (const d of digits("1234567")) key(d, 5);
    vi.advanceTimersByTime(51);
    for (const d of digits("89")) key(d, 300);
    vi.advanceTimersByTime(51);
    expect(typed.join("")).toBe("123456789");
  });

  it("throws away eight fast digits, tells the screen and swallows the Enter that ends them", () => {
    const { guard, typed, discarded, key } = field();
    const fates = digits("01150034").map((d) => key(d, 10));
    expect(fates.every((f) => f.prevented)).toBe(true);
    const enter = key("Enter", 10);
    expect(enter.prevented && enter.stopped).toBe(true);
    expect(typed).toEqual([]);
    expect(discarded.n).toBe(1);
    expect(guard.consumeIgnoredPress()).toBe(true);
    expect(guard.consumeIgnoredPress()).toBe(false);
  });

  it("swallows the Enter that follows a burst thrown away by its pause", () => {
    const { typed, discarded, key } = field();
    for (const d of digits("0115003401")) key(d, 10);
    vi.advanceTimersByTime(51);
    expect(discarded.n).toBe(1);
    expect(key("Enter", 5).prevented).toBe(true);
    expect(key("Enter", 5).prevented).toBe(false);
    expect(typed).toEqual([]);
  });

  it("releases held digits before another key", () => {
    const { typed, key } = field();
    key("4", 5);
    key("2", 5);
    const letter = key("a", 5);
    expect(letter.prevented).toBe(false);
    expect(typed).toEqual(["42"]);
  });
});
