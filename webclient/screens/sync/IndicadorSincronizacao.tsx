// The synchronisation indicator in the shell's header. It owns the timer of
// the synchronisation runs, shows the state of the local send queue and opens
// the audit dialog. Guarantees: only the newest read stores its result (a read
// overtaken by a newer one, or finishing after the indicator was removed, is
// dropped); one run started here at a time; the timer follows the queue's next
// attempt and stops with the indicator; a saved evaluation makes it read the
// queue again, never send.
import { useCallback, useEffect, useRef, useState } from "react";
import type { DatabaseHandle } from "../../database/types";
import { nextRunDelay, systemClock, type Clock } from "../../services/central/retry";
import { readSyncQueue, runSync, type SyncQueueStatus } from "../../services/sync/SyncEngine";
import { useErrorNotice } from "../../services/notices";
import { syncView } from "./syncTexts";
import { AuditoriaSincronizacao, type AttemptRecord } from "./AuditoriaSincronizacao";
import { IconInfo } from "../shell/icons";

export const EVALUATION_SAVED_EVENT = "mirtandex:avaliacao-local-gravada";

export interface IndicadorSincronizacaoProps {
  db: DatabaseHandle;
  baseUrlServidor: string;
  tempo?: Clock;
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function IndicadorSincronizacao({ db, baseUrlServidor, tempo = systemClock }: IndicadorSincronizacaoProps) {
  const [status, setStatus] = useState<SyncQueueStatus | null>(null);
  const [attempts, setAttempts] = useState<AttemptRecord[]>([]);
  const [readError, setReadError] = useState<string | null>(null);
  const [runError, setRunError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const [open, setOpen] = useState(false);
  const readSeq = useRef(0);
  const alive = useRef(true);
  const runningRef = useRef(false);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const read = useCallback(async () => {
    const n = ++readSeq.current;
    try {
      const queue = await readSyncQueue(db, tempo);
      const records = await db.select<AttemptRecord>(
        "SELECT id, avaliacao_id, iniciado_em, resultado, detalhe FROM tentativas_envio ORDER BY iniciado_em DESC",
      );
      if (!alive.current || n !== readSeq.current) return;
      setStatus(queue);
      setAttempts(records);
      setReadError(null);
    } catch (error) {
      if (!alive.current || n !== readSeq.current) return;
      setReadError(errorText(error));
    }
  }, [db, tempo]);

  const startRun = useCallback(
    async (manual: boolean) => {
      if (runningRef.current) return;
      runningRef.current = true;
      setRunning(true);
      try {
        await runSync(db, baseUrlServidor, manual, tempo);
        if (alive.current) setRunError(null);
      } catch (error) {
        if (alive.current) setRunError(errorText(error));
      } finally {
        runningRef.current = false;
        if (alive.current) setRunning(false);
        await read();
      }
    },
    [db, baseUrlServidor, tempo, read],
  );

  // First read, and a read at every saved evaluation.
  useEffect(() => {
    void read();
    const onSaved = () => void read();
    window.addEventListener(EVALUATION_SAVED_EVENT, onSaved);
    return () => window.removeEventListener(EVALUATION_SAVED_EVENT, onSaved);
  }, [read]);

  // The timer: re-armed whenever the queue's next attempt changes, and after each timed run.
  const nextAttempt = status?.proximaTentativaEm;
  const [timerRound, setTimerRound] = useState(0);
  useEffect(() => {
    const delay = nextRunDelay(tempo, nextAttempt ?? null);
    const timer = setTimeout(() => {
      void startRun(false).then(() => {
        if (alive.current) setTimerRound((n) => n + 1);
      });
    }, delay);
    return () => clearTimeout(timer);
  }, [nextAttempt, timerRound, tempo, startRun]);

  const view = syncView(status, readError !== null, tempo.agora());
  const newestWithError = status?.avaliacoes.find(
    (r) => ["ERRO", "CONFLITO", "QUARENTENA"].includes(r.status) && r.ultimo_erro,
  );
  const expiredRegrade = status?.avaliacoes.find(
    (r) => r.status === "PENDENTE" && r.ultimo_erro?.startsWith("Autorização de recorreção expirada."),
  );
  useErrorNotice("sincronizacao", readError ?? runError);
  useErrorNotice("sincronizacao-bloqueada", status?.bloqueio ?? null);
  useErrorNotice("sincronizacao-avaliacao", newestWithError?.ultimo_erro ?? null);
  useErrorNotice("sincronizacao-recorrecao-expirada", expiredRegrade?.ultimo_erro ?? null);

  const pending = status?.pendentes ?? 0;
  const amber = !status || view.bloqueado || pending > 0 || view.emRevisao > 0;
  let content;
  if (!status) {
    content = <IconInfo />;
  } else if (view.bloqueado) {
    content = (
      <>
        <span aria-hidden="true">⚠</span> Bloqueado
      </>
    );
  } else if (pending === 0 && view.emRevisao === 0) {
    content = <span aria-hidden="true">✓</span>;
  } else if (pending > 0) {
    content = (
      <>
        <span aria-hidden="true" className={running ? "inline-block animate-spin" : undefined}>
          ⟳
        </span>{" "}
        {pending}
        {view.aguardando ? " · Aguardando envio" : ""}
      </>
    );
  } else {
    content = <span aria-hidden="true">⚠</span>;
  }

  return (
    <>
      <button
        type="button"
        data-testid="sync-status-indicator"
        title={view.titulo}
        aria-label={view.titulo}
        onClick={() => {
          setOpen(true);
          void read();
        }}
        className={`flex items-center gap-1 rounded-full px-3 py-1 text-sm font-semibold text-white focus:outline-none focus-visible:ring-4 focus-visible:ring-white/70 ${
          amber ? "bg-amber-600" : "bg-emerald-600"
        }`}
      >
        {content}
      </button>
      {open ? (
        <AuditoriaSincronizacao
          status={status}
          attempts={attempts}
          view={view}
          readError={readError}
          runError={runError}
          running={running}
          onRetry={() => void startRun(true)}
          onClose={() => setOpen(false)}
        />
      ) : null}
    </>
  );
}
