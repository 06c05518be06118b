// The texts and counts of the synchronisation indicator and its dialog,
// computed from one queue status.
import type { EvaluationRow, SyncQueueStatus } from "../../services/sync/SyncEngine";
import { isContingencyId } from "../../services/sync/SyncEngine";

export const READING_TEXT = "Consultando a fila local…";
export const READ_FAILED_TEXT = "Não foi possível consultar a fila local.";
export const ALL_SENT_TEXT = "Todas as avaliações enviadas";

function plural(count: number, one: string, many: string): string {
  return `${count} ${count === 1 ? one : many}`;
}

function two(n: number): string {
  return String(n).padStart(2, "0");
}

/** Brazilian form: dd/mm/aaaa, hh:mm:ss. */
export function formatAttemptTime(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getDate())}/${two(d.getMonth() + 1)}/${d.getFullYear()}, ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export interface SyncView {
  emRevisao: number;
  retidas: number;
  enviaveis: number;
  aguardando: boolean;
  bloqueado: boolean;
  textoRetidas: string | null;
  textoRevisao: string | null;
  textoAguardando: string | null;
  resumo: string;
  titulo: string;
}

function isPending(row: EvaluationRow): boolean {
  return row.status === "PENDENTE" || row.status === "ERRO";
}

export function syncView(status: SyncQueueStatus | null, readFailed: boolean, now: number): SyncView {
  const rows = status?.avaliacoes ?? [];
  const emRevisao = rows.filter((r) => r.status === "CONFLITO" || r.status === "QUARENTENA").length;
  const retidas = rows.filter((r) => isPending(r) && isContingencyId(r.id_prova_envelope)).length;
  const enviaveis = (status?.pendentes ?? 0) - retidas;
  const aguardando = enviaveis > 0 && status?.proximaTentativaEm !== undefined && status.proximaTentativaEm > now;
  const bloqueado = !!status?.bloqueio;
  const textoRetidas = retidas ? `${plural(retidas, "avaliação retida", "avaliações retidas")} em contingência` : null;
  const textoRevisao = emRevisao
    ? `${plural(emRevisao, "avaliação requer", "avaliações requerem")} revisão manual`
    : null;
  const textoAguardando = aguardando
    ? `Suas notas estão salvas nesta estação. Nova tentativa a partir de ${formatAttemptTime(status!.proximaTentativaEm!)}.`
    : null;
  let resumo: string;
  if (!status) resumo = readFailed ? READ_FAILED_TEXT : READING_TEXT;
  else if (enviaveis > 0) {
    resumo = `${plural(enviaveis, "avaliação pendente", "avaliações pendentes")} de envio`;
    if (textoRetidas) resumo += ` · ${textoRetidas}`;
  } else if (textoRetidas) resumo = textoRetidas;
  else if (textoRevisao) resumo = textoRevisao;
  else resumo = ALL_SENT_TEXT;
  const parts: string[] = [];
  if (bloqueado) {
    parts.push(`Sincronização bloqueada: ${status!.bloqueio}`);
    if (aguardando) parts.push(resumo);
  } else {
    parts.push(`Sincronização: ${resumo}`);
  }
  if (textoAguardando) parts.push(textoAguardando);
  return {
    emRevisao,
    retidas,
    enviaveis,
    aguardando,
    bloqueado,
    textoRetidas,
    textoRevisao,
    textoAguardando,
    resumo,
    titulo: parts.join(" "),
  };
}
