// The emergency export dialog. It guarantees: the destination typed survives
// every close for the life of the shell, while the CPF, the password, the
// error and the result are cleared at every close; an outcome that arrives
// after a close is dropped (the export itself still completes); the password
// is emptied after every attempt; nothing runs without a database handle.
import { useEffect, useRef, useState, type FormEvent } from "react";
import type { DatabaseHandle } from "../../database";
import {
  describeMediaStatus,
  NO_DATABASE,
  runEmergencyExport,
  type EmergencyExportResult,
} from "../../services/emergency/emergencyExport";
import { ModalFrame } from "./ModalFrame";

export interface ExportacaoEmergenciaProps {
  isOpen: boolean;
  onClose: () => void;
  db: DatabaseHandle | null;
  configSource?: string | null;
}

function initialDestination(): string {
  const agent = typeof navigator === "undefined" ? "" : navigator.userAgent;
  return agent.includes("Windows") ? "C:\\contingencia\\mirtande-emergencia.sqlite" : "/tmp/mirtande-emergencia.sqlite";
}

const INPUT =
  "w-full rounded border border-brand-border bg-brand-surface px-3 py-2 text-brand-text placeholder:text-brand-muted";

export function ExportacaoEmergencia({ isOpen, onClose, db, configSource }: ExportacaoEmergenciaProps) {
  const [destination, setDestination] = useState(initialDestination);
  const [cpf, setCpf] = useState("");
  const [senha, setSenha] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [result, setResult] = useState<EmergencyExportResult | null>(null);
  const generation = useRef(0);

  // Every close (own buttons or the shell) starts a new generation and
  // forgets everything but the destination.
  useEffect(() => {
    if (isOpen) return;
    generation.current += 1;
    setCpf("");
    setSenha("");
    setError("");
    setResult(null);
  }, [isOpen]);

  if (!isOpen) return null;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    if (!db) {
      setError(NO_DATABASE);
      return;
    }
    const started = generation.current;
    setBusy(true);
    setError("");
    setResult(null);
    try {
      const outcome = await runEmergencyExport({
        destinationPath: destination,
        supervisorCredentials: { login: cpf, senha },
      });
      if (generation.current === started) setResult(outcome);
    } catch (failure) {
      if (generation.current === started) setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setSenha("");
      setBusy(false);
    }
  };

  const media = describeMediaStatus(configSource);

  return (
    <ModalFrame
      title="Exportação de emergência"
      subtitle={
        <>
          Exportação atômica consistente da base SQLite ( <code className="font-mono">VACUUM INTO</code>)
        </>
      }
      closeLabel="Fechar modal"
      closeTitle="Fechar"
      onClose={onClose}
      widthClass="max-w-2xl"
    >
      <form onSubmit={(event) => void submit(event)} className="flex flex-col gap-3 p-5">
        <div
          data-testid="status-midia"
          className="rounded border border-brand-border bg-brand-surface-subtle p-3 text-sm"
        >
          <p className="font-semibold">Status da Mídia:</p>
          <p>{media.description}</p>
        </div>
        {error && (
          <div
            role="alert"
            data-testid="erro-exportacao"
            className="rounded border border-red-600 bg-red-50 p-3 text-sm text-red-800"
          >
            <p className="font-semibold">Falha na Operação de Emergência:</p>
            <p className="whitespace-pre-wrap break-words">{error}</p>
          </div>
        )}
        {result && (
          <div
            role="status"
            data-testid="resultado-exportacao"
            className="rounded border border-green-700 bg-green-50 p-3 text-sm text-green-950"
          >
            <p className="font-bold">Base SQLite Exportada com Sucesso!</p>
            <p>{result.message}</p>
            <ul className="mt-1 space-y-0.5 break-all">
              <li>Destino: {result.destinationPath}</li>
              <li>Integridade: PRAGMA integrity_check: OK</li>
              <li>Chaves estrangeiras: PRAGMA foreign_key_check: {result.foreignKeyCheck}</li>
              <li>SHA-256: {result.sha256}</li>
              <li>
                Operador responsável: {result.supervisor?.nome} ({result.supervisor?.perfil})
              </li>
              <li>Outros registros no destino: {result.stats?.totalRegistros}</li>
              <li>Avaliações Locais no Destino: {result.avaliacoesLocais}</li>
            </ul>
          </div>
        )}
        <label className="flex flex-col gap-1 text-sm">
          <span className="font-semibold">Caminho de Destino do Arquivo .sqlite</span>
          <input
            type="text"
            required
            data-testid="input-destino-exportacao"
            className={`${INPUT} font-mono`}
            placeholder="/media/pendrive/mirtande_recuperada.sqlite"
            value={destination}
            onChange={(event) => setDestination(event.target.value)}
          />
          <span className="text-xs text-brand-muted">
            O arquivo será gerado via snapshot atômico consistente consolidando registros WAL pendentes.
          </span>
        </label>
        <fieldset className="rounded border border-brand-border p-3">
          <legend className="px-1 text-sm font-semibold">
            CPF e senha de Administrador (1) ou Suporte de Informática (5)
          </legend>
          <div className="grid gap-3 sm:grid-cols-2">
            <label className="flex flex-col gap-1 text-sm">
              <span>CPF</span>
              <input
                type="text"
                required
                autoComplete="off"
                data-testid="input-cpf-exportacao"
                className={INPUT}
                placeholder="000.000.000-00"
                value={cpf}
                onChange={(event) => setCpf(event.target.value)}
              />
            </label>
            <label className="flex flex-col gap-1 text-sm">
              <span>Senha</span>
              <input
                type="password"
                required
                autoComplete="off"
                data-testid="input-senha-exportacao"
                className={INPUT}
                placeholder="••••••••"
                value={senha}
                onChange={(event) => setSenha(event.target.value)}
              />
            </label>
          </div>
        </fieldset>
        <div className="flex flex-wrap justify-end gap-2">
          <button type="button" className="acao px-4" onClick={onClose}>
            Cancelar
          </button>
          <button
            type="submit"
            data-testid="btn-exportar-emergencia"
            className="acao acao-primaria inline-flex items-center gap-2 px-4"
            disabled={busy}
          >
            {busy && (
              <span
                aria-hidden="true"
                className="inline-block h-4 w-4 animate-spin rounded-full border-2 border-current border-t-transparent"
              />
            )}
            {busy ? "Exportando e Verificando..." : "Exportar Base de Emergência"}
          </button>
        </div>
      </form>
    </ModalFrame>
  );
}
