// The on-screen forensic watermark: a layer over the whole window, above the
// content and below dialogs, that no pointer, selection or assistive
// technology can reach. Its text (masked CPF, time, session) is refreshed at
// every full minute; its rows and copies are counted again on every resize.
import { useEffect, useState } from "react";
import { watermarkText } from "../../services/documents/watermark";

export interface MarcaDaguaProps {
  cpf: string | null | undefined;
  sessaoId: string;
  cpfOperador?: string | null;
  /** the clock (default: now) */
  agora?: () => number;
}

const SIN30 = 0.5;
const COS30 = Math.sqrt(3) / 2;
const CHAR_WIDTH = 11.5;
const COPY_GAP = 96;
const ROW_PITCH = 92; // 28-pixel line + 64-pixel gap
const ROW_GAP = 64;

export interface WatermarkLayout {
  passo: number;
  repeticoes: number;
  linhas: number;
  larguraBloco: number;
}

/** Copies per row, rows and block width for a window of W × H and a text length. */
export function watermarkLayout(width: number, height: number, textLength: number): WatermarkLayout {
  const W = Math.max(1, width);
  const H = Math.max(1, height);
  const boxWidth = (W * COS30 + H * SIN30) * 1.2;
  const boxHeight = (W * SIN30 + H * COS30) * 1.2;
  const passo = Math.max(1, textLength) * CHAR_WIDTH + COPY_GAP;
  const repeticoes = Math.ceil(boxWidth / passo) + 2;
  const linhas = Math.ceil(boxHeight / ROW_PITCH) + 2;
  return { passo, repeticoes, linhas, larguraBloco: Math.ceil(repeticoes * passo) };
}

function windowSize() {
  return { width: window.innerWidth, height: window.innerHeight };
}

export function MarcaDagua({ cpf, sessaoId, cpfOperador, agora = Date.now }: MarcaDaguaProps) {
  const [instante, setInstante] = useState(() => agora());
  const [size, setSize] = useState(windowSize);

  useEffect(() => {
    let interval: ReturnType<typeof setInterval> | undefined;
    const tick = () => setInstante(agora());
    tick();
    const untilMinute = 60_000 - (agora() % 60_000);
    const first = setTimeout(() => {
      tick();
      interval = setInterval(tick, 60_000);
    }, untilMinute);
    return () => {
      clearTimeout(first);
      if (interval) clearInterval(interval);
    };
  }, [agora]);

  useEffect(() => {
    const onResize = () => setSize(windowSize());
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  const texto = watermarkText(cpf, instante, sessaoId, cpfOperador);
  const layout = watermarkLayout(size.width, size.height, texto.length);

  return (
    <div
      data-testid="marca-dagua"
      data-texto={texto}
      data-linhas={layout.linhas}
      data-repeticoes={layout.repeticoes}
      aria-hidden="true"
      className="pointer-events-none fixed inset-0 select-none overflow-hidden"
      style={{ zIndex: 40, userSelect: "none", WebkitUserSelect: "none" }}
    >
      <div
        style={{
          position: "absolute",
          left: "50%",
          top: "50%",
          width: layout.larguraBloco,
          transform: "translate(-50%, -50%) rotate(-30deg)",
          display: "flex",
          flexDirection: "column",
          gap: ROW_GAP,
          color: "#0F172B",
          opacity: 0.13,
          fontFamily: "monospace",
          fontWeight: 600,
          fontSize: 18,
          lineHeight: "28px",
          letterSpacing: "0.05em",
          whiteSpace: "nowrap",
        }}
      >
        {Array.from({ length: layout.linhas }, (_, row) => (
          <div key={row} style={{ display: "flex", gap: COPY_GAP, marginLeft: row % 2 === 1 ? -COPY_GAP : 0 }}>
            {Array.from({ length: layout.repeticoes }, (_, copy) => (
              <span key={copy}>{texto}</span>
            ))}
          </div>
        ))}
      </div>
    </div>
  );
}
