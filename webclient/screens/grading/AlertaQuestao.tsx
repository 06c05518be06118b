// The bench's alert above one question: shown only for a type from 1 to 7
// with a title or a message that is not blank; seven fixed styles.
import type { ReactElement } from "react";

export interface AlertaQuestaoProps {
  numero?: number;
  idAlerta?: unknown;
  alertaTitulo?: unknown;
  alertaMsg?: unknown;
  id_tipo_alerta?: unknown;
  alerta_titulo?: unknown;
  alerta_msg?: unknown;
  /** Element id the grid points its row at. */
  elementoId?: string;
}

/** The alert type when it is an integer from 1 to 7 or a text that is one such digit. */
export function alertType(value: unknown): number | null {
  if (typeof value === "number") return Number.isInteger(value) && value >= 1 && value <= 7 ? value : null;
  if (typeof value === "string") {
    const t = value.trim();
    return /^[1-7]$/.test(t) ? Number(t) : null;
  }
  return null;
}

function meaningful(value: unknown): string | null {
  return typeof value === "string" && value.trim() !== "" ? value.trim() : null;
}

/** The alert of a question as shown, or null when it shows nothing. */
export function questionAlert(
  p: AlertaQuestaoProps,
): { tipo: number; titulo: string | null; mensagem: string | null } | null {
  const tipo = alertType(p.idAlerta !== undefined ? p.idAlerta : p.id_tipo_alerta);
  const titulo = meaningful(p.alertaTitulo !== undefined ? p.alertaTitulo : p.alerta_titulo);
  const mensagem = meaningful(p.alertaMsg !== undefined ? p.alertaMsg : p.alerta_msg);
  if (tipo === null || (titulo === null && mensagem === null)) return null;
  return { tipo, titulo, mensagem };
}

const Text = ({ children, className = "" }: { children: string | null; className?: string }) =>
  children === null ? null : <p className={`whitespace-pre-line ${className}`}>{children}</p>;

function Triangle() {
  return (
    <svg aria-hidden="true" viewBox="0 0 24 24" className="h-5 w-5 shrink-0" fill="currentColor">
      <path d="M12 2 1 21h22L12 2Zm1 15h-2v-2h2v2Zm0-4h-2V9h2v4Z" />
    </svg>
  );
}

function Info() {
  return (
    <svg aria-hidden="true" viewBox="0 0 24 24" className="h-5 w-5 shrink-0" fill="currentColor">
      <path d="M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20Zm1 15h-2v-6h2v6Zm0-8h-2V7h2v2Z" />
    </svg>
  );
}

export function AlertaQuestao(props: AlertaQuestaoProps): ReactElement | null {
  const alert = questionAlert(props);
  if (!alert) return null;
  const { tipo, titulo, mensagem } = alert;
  const n = props.numero;
  const common = {
    role: "region" as const,
    "aria-label": n !== undefined ? `Alerta da banca para questão ${n}` : "Alerta da banca",
    "data-testid": n !== undefined ? `alerta-questao-${n}` : "alerta-questao",
    "data-tipo-alerta": tipo,
    id: props.elementoId,
  };
  switch (tipo) {
    case 1:
      return (
        <div {...common}>
          <div
            role="alert"
            className="flex items-start gap-2 rounded border border-red-300 bg-red-50 px-3 py-2 text-red-900"
          >
            <div className="flex-1">
              <Text className="font-bold">{titulo}</Text>
              <Text>{mensagem}</Text>
            </div>
            <Triangle />
          </div>
        </div>
      );
    case 2:
      return (
        <div {...common} className="flex items-center gap-2 rounded bg-indigo-900 px-3 py-2 text-white">
          {titulo !== null && (
            <span className="rounded-full bg-white/20 px-2 py-0.5 text-xs font-bold uppercase">{titulo}</span>
          )}
          <Text className="flex-1">{mensagem}</Text>
          <span aria-hidden="true">›</span>
        </div>
      );
    case 3:
      return (
        <div {...common} className="rounded border-l-8 border-orange-500 bg-orange-50 px-3 py-2 text-orange-900">
          <Text className="font-semibold">{titulo}</Text>
          <Text>{mensagem}</Text>
        </div>
      );
    case 4:
      return (
        <div {...common} className="overflow-hidden rounded border border-red-400">
          {titulo !== null && <p className="bg-red-600 px-3 py-1 font-bold text-white">{titulo}</p>}
          <Text className="bg-red-50 px-3 py-2 text-red-900">{mensagem}</Text>
        </div>
      );
    case 5:
      return (
        <div {...common} className="flex items-start gap-2 rounded bg-blue-600 px-3 py-2 font-bold text-white">
          <Info />
          <div>
            <Text>{titulo}</Text>
            <Text>{mensagem}</Text>
          </div>
        </div>
      );
    case 6:
      return (
        <div
          {...common}
          className="flex items-start gap-2 rounded border-t-8 border-teal-500 bg-teal-50 px-3 py-2 text-teal-900"
        >
          <Info />
          <div>
            <Text className="font-semibold">{titulo}</Text>
            <Text>{mensagem}</Text>
          </div>
        </div>
      );
    default:
      return (
        <div {...common} className="border-y-4 border-blue-500 bg-blue-50 px-3 py-2 text-blue-900">
          <Text className="font-semibold">{titulo}</Text>
          <Text>{mensagem}</Text>
        </div>
      );
  }
}
