// The forensic watermark of every scanned page: the text (masked CPF of the
// user, or of the acting administrator and the user, local date and time, and
// the session id) and the outline strokes burned into each rendered page, so
// that any copy of a page names who saw it and when.

/** "***.{d4-d6}.{d7-d9}-**" from the 4th to 9th digits; anything but 11 digits masks everything. */
export function maskCpf(cpf: string | null | undefined): string {
  const digits = String(cpf ?? "").replace(/\D/g, "");
  if (digits.length !== 11) return "***.***.***-**";
  return `***.${digits.slice(3, 6)}.${digits.slice(6, 9)}-**`;
}

function two(n: number): string {
  return String(n).padStart(2, "0");
}

/** Local day/month/year hours:minutes, 24-hour clock, four-digit year. */
export function formatWatermarkTime(instant: Date): string {
  return (
    `${two(instant.getDate())}/${two(instant.getMonth() + 1)}/${String(instant.getFullYear()).padStart(4, "0")} ` +
    `${two(instant.getHours())}:${two(instant.getMinutes())}`
  );
}

/**
 * The watermark text. When an administrator acts for the user, the CPF part
 * is the administrator's masked CPF, " por " and the user's masked CPF.
 */
export function watermarkText(
  cpf: string | null | undefined,
  instant: Date | number,
  sessaoId: string,
  cpfOperador?: string | null,
): string {
  const when = instant instanceof Date ? instant : new Date(instant);
  const who = cpfOperador ? `${maskCpf(cpfOperador)} por ${maskCpf(cpf)}` : maskCpf(cpf);
  return `${who} · ${formatWatermarkTime(when)} · Sessão ${sessaoId}`;
}

/**
 * Strokes the text over a page of w × h pixels: outline only, rotated by −30°
 * about the centre, rows every 5·s, copies every (text width + 4·s), every
 * other row shifted by half a step, covering the whole page.
 */
export function burnWatermark(ctx: CanvasRenderingContext2D, w: number, h: number, text: string): void {
  if (!text || !text.trim() || !(w > 0) || !(h > 0)) return;
  const s = Math.max(14, Math.round(Math.min(w, h) / 28));
  ctx.save();
  try {
    ctx.font = `600 ${s}px monospace`;
    ctx.strokeStyle = "rgba(15, 23, 42, 0.7)";
    ctx.lineWidth = Math.max(1, s / 90);
    ctx.textBaseline = "middle";
    ctx.translate(w / 2, h / 2);
    ctx.rotate((-30 * Math.PI) / 180);
    const r = Math.hypot(w, h) / 2;
    const step = ctx.measureText(text).width + 4 * s;
    let row = 0;
    for (let y = -r; y <= r; y += 5 * s, row++) {
      const shift = row % 2 === 1 ? step / 2 : 0;
      for (let x = -r - shift; x <= r; x += step) {
        ctx.strokeText(text, x, y);
      }
    }
  } finally {
    ctx.restore();
  }
}
