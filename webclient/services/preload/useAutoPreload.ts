// The in-person screen's automatic pre-load: after an online sign-in, when
// nothing of the batch is cached yet, the batch is loaded once per session,
// version and server (or again on request). A cancelled pre-load, a moved
// generation, an unmounted screen or another run key show nothing.
import { useCallback, useEffect, useRef, useState } from "react";
import { useAuth } from "../auth";
import { getDatabase } from "../../database/client";
import { notifyExamsUpdated } from "../exams/ExamCache";
import { listPreloadFailures, listSessionExams, preloadBatch } from "./BatchPreloader";
import { PreloadCancelledError, preloadGenerationCheck } from "./PreloadCancellation";

export const AUTO_PRELOAD_TEXTS = {
  loading: "Carregando dados das provas…",
  someFailed: "Alguns envelopes não puderam ser carregados. Tente novamente.",
  nothingAssigned: "Nenhuma prova atribuída a este corretor. Confira a distribuição e tente novamente.",
  failedPrefix: "Não foi possível carregar as provas: ",
} as const;

export interface AutoPreloadState {
  carregando: boolean;
  mensagem: string | null;
  erro: string | null;
  tentarNovamente: () => void;
}

export function useAutoPreload(options: {
  baseUrlServidor: string;
  online: boolean;
  emEscuta: boolean;
}): AutoPreloadState {
  const { baseUrlServidor, online, emEscuta } = options;
  const { usuario, sessao, avisoTTL } = useAuth();
  const [running, setRunning] = useState(false);
  const [reported, setReported] = useState(false);
  const [mensagem, setMensagem] = useState<string | null>(null);
  const [erro, setErro] = useState<string | null>(null);
  const [retry, setRetry] = useState(0);
  const handled = useRef(new Set<string>());
  const retriedFor = useRef<string | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const eligible =
    online &&
    !!usuario &&
    !!sessao &&
    !avisoTTL &&
    Number(sessao.offline_valido) === 0 &&
    Number(sessao.ttl_expiracao) > Date.now() &&
    sessao.usuario_id === usuario.id &&
    sessao.servidor_url === baseUrlServidor &&
    baseUrlServidor !== "";
  const runKey = sessao
    ? JSON.stringify([sessao.id, sessao.versao, sessao.servidor_url, usuario?.id ?? null, baseUrlServidor])
    : "";
  const currentKey = useRef(runKey);
  currentKey.current = runKey;

  useEffect(() => {
    if (!eligible || !emEscuta) return;
    const handledKey = `${runKey}#${retry}`;
    if (handled.current.has(handledKey)) return;
    handled.current.add(handledKey);
    const generationCheck = preloadGenerationCheck();
    const stale = () => {
      try {
        generationCheck();
      } catch {
        return true;
      }
      return !mounted.current || currentKey.current !== runKey;
    };
    setRunning(true);
    setReported(false);
    setMensagem(AUTO_PRELOAD_TEXTS.loading);
    setErro(null);
    void (async () => {
      try {
        const db = await getDatabase();
        if (stale()) return;
        const cached = await listSessionExams(db);
        if (stale()) return;
        if (cached.length > 0 && retriedFor.current !== runKey) {
          const failures = await listPreloadFailures(db);
          if (stale()) return;
          setErro(failures.length ? AUTO_PRELOAD_TEXTS.someFailed : null);
          return;
        }
        await preloadBatch(db, baseUrlServidor, (progress) => {
          if (stale()) return;
          setReported(true);
          setMensagem(progress.mensagem);
        });
        if (stale()) return;
        const failures = await listPreloadFailures(db);
        const active = await listSessionExams(db);
        if (stale()) return;
        setErro(
          failures.length ? AUTO_PRELOAD_TEXTS.someFailed : active.length ? null : AUTO_PRELOAD_TEXTS.nothingAssigned,
        );
        notifyExamsUpdated();
      } catch (error) {
        if (error instanceof PreloadCancelledError || stale()) return;
        setErro(AUTO_PRELOAD_TEXTS.failedPrefix + (error instanceof Error ? error.message : String(error)));
      } finally {
        if (!stale()) {
          setRunning(false);
          setMensagem(null);
        }
      }
    })();
  }, [eligible, emEscuta, runKey, retry, baseUrlServidor]);

  const tentarNovamente = useCallback(() => {
    retriedFor.current = currentKey.current;
    setErro(null);
    setMensagem(null);
    setRetry((n) => n + 1);
  }, []);

  const carregando = emEscuta && (running || (!reported && eligible && !handled.current.has(`${runKey}#${retry}`)));
  return { carregando, mensagem, erro, tentarNovamente };
}
