// The sign-in card "Autenticação de Avaliador". It holds no session logic:
// it checks the form, calls the session context's sign-in and keeps the
// remembered CPF as the user asked. Every new error is also posted as a notice.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { authService, useAuth } from "../../services/auth";
import type { HealthResult } from "../../services/central/health";
import { formatCpf, onlyDigits } from "../../services/central/text";
import { useErrorNotice } from "../../services/notices";
import { forgetRememberedCpf, readRememberedCpf, rememberCpf } from "../../services/shell/rememberedCpf";
import { MarcaInstituicao } from "../../services/theme/MarcaInstituicao";
import { Campo } from "./Campo";
import { DialogoAlteracaoSenha } from "./DialogoAlteracaoSenha";
import { DialogoRecuperacaoSenha } from "./DialogoRecuperacaoSenha";
import { IconLock, IconSearch, IconSignal } from "../shell/icons";

interface Diagnostic {
  serverUrl?: string;
  online?: { attempted?: boolean; url?: string; status?: number; error?: string };
  offline?: { attempted?: boolean; matchedUser?: unknown; error?: string; existingUserCount?: number };
  [key: string]: unknown;
}

function DiagnosticPanel({ diagnostic }: { diagnostic: Diagnostic }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(JSON.stringify(diagnostic, null, 2));
      setCopied(true);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), 2000);
    } catch {
      // the clipboard may be unavailable; nothing to report
    }
  };
  const { online, offline } = diagnostic;
  return (
    <details className="mt-2 text-xs" data-testid="diagnostico-login">
      <summary className="cursor-pointer font-semibold">
        <IconSearch className="mr-1 h-3.5 w-3.5 align-[-0.125rem]" />
        Detalhes do Diagnóstico Técnico
      </summary>
      <dl className="mt-2 space-y-1 break-all font-mono">
        <div>
          <dt className="inline font-semibold">Servidor:</dt> <dd className="inline">{diagnostic.serverUrl}</dd>
        </div>
        {online?.attempted && (
          <div>
            <dt className="inline font-semibold">Tentativa Online:</dt>{" "}
            <dd className="inline">
              {online.url} →{" "}
              {typeof online.status === "number" ? `HTTP ${online.status}` : "Sem resposta / Erro de Rede"}
              {online.error && <span className="block">Detalhe: {online.error}</span>}
            </dd>
          </div>
        )}
        {offline?.attempted && (
          <div>
            <dt className="inline font-semibold">Consulta Offline (SQLite):</dt>{" "}
            <dd className="inline">
              {offline.error ??
                (offline.matchedUser ? "Usuário local autorizado localizado" : "Tentativa offline realizada")}
            </dd>
          </div>
        )}
      </dl>
      <button type="button" className="acao mt-2 min-h-0 px-3 py-1 text-xs" onClick={() => void copy()}>
        {copied ? "Copiado para Área de Transferência!" : "Copiar Diagnóstico Completo"}
      </button>
      <p className="mt-1 text-brand-muted">Logs emitidos no terminal</p>
    </details>
  );
}

export function TelaLogin({ serverHealth }: { serverHealth: HealthResult["status"] }) {
  const { login, loading, error: contextError, clearError } = useAuth();
  // The remembered CPF is there from the first paint: read later, it would
  // replace what a quick user had already typed.
  const [remembered] = useState(readRememberedCpf);
  const [cpf, setCpf] = useState(remembered?.cpf ?? "");
  const [senha, setSenha] = useState("");
  const [lembrar, setLembrar] = useState(remembered?.lembrar ?? false);
  const [erro, setErro] = useState("");
  const [sucesso, setSucesso] = useState("");
  const [dialogo, setDialogo] = useState<"recuperacao" | "alteracao" | null>(null);

  useErrorNotice("login", erro);
  useErrorNotice("login", contextError ?? "");

  const clearErrors = () => {
    setErro("");
    clearError();
  };

  const submit = async (event?: FormEvent) => {
    event?.preventDefault();
    if (loading || dialogo) return;
    clearErrors();
    if (onlyDigits(cpf).length !== 11) {
      setErro("CPF inválido: deve conter 11 dígitos.");
      return;
    }
    if (senha === "") {
      setErro("Informe sua senha de acesso.");
      return;
    }
    const result = await login(cpf, senha);
    if (result.success) {
      if (lembrar) rememberCpf(cpf);
      else forgetRememberedCpf();
    }
  };

  const message = erro || contextError || "";
  const diagnostic = message ? (authService.getLastDiagnostic() as Diagnostic | null) : null;

  return (
    <div className="mx-auto w-full max-w-md" data-testid="tela-login">
      <div className="overflow-hidden rounded-2xl border border-brand-border bg-brand-surface text-brand-text shadow-xl">
        <div className="flex flex-col items-center gap-2 theme-header px-6 py-5 text-center">
          <MarcaInstituicao role="login" />
          <h2 className="text-xl font-bold">Autenticação de Avaliador</h2>
          <p className="text-sm opacity-90">Banca de Avaliação • Pelk / Desktop</p>
        </div>
        <form noValidate onSubmit={(e) => void submit(e)} className="flex flex-col gap-4 p-6">
          <div
            role="status"
            aria-live="polite"
            className={sucesso ? "rounded border border-green-700 bg-green-50 p-2 text-sm text-green-900" : "sr-only"}
          >
            {sucesso}
          </div>
          {message && (
            <div
              role="alert"
              data-testid="erro-login"
              className="rounded border border-red-600 bg-red-50 p-3 text-sm text-red-800"
            >
              <p className="font-semibold">{message}</p>
              {diagnostic && <DiagnosticPanel diagnostic={diagnostic} />}
            </div>
          )}
          <Campo
            rotulo="CPF (Apenas números)"
            id="login-cpf"
            name="cpf"
            autoComplete="username"
            inputMode="numeric"
            maxLength={14}
            placeholder="000.000.000-00"
            value={cpf}
            dica="Digite os 11 dígitos do CPF cadastrado na banca."
            onChange={(e) => {
              setCpf(formatCpf(e.target.value));
              clearErrors();
            }}
          />
          <Campo
            rotulo="Senha de Acesso"
            id="login-senha"
            name="senha"
            autoComplete="current-password"
            placeholder="Digite sua senha"
            value={senha}
            alternarSenha={{ exibir: "Exibir senha", ocultar: "Ocultar senha", foraDoTab: true }}
            onChange={(e) => {
              setSenha(e.target.value);
              clearErrors();
            }}
          />
          <label htmlFor="login-lembrar" className="flex items-center gap-2 text-sm">
            <input
              id="login-lembrar"
              name="lembrar"
              type="checkbox"
              checked={lembrar}
              onChange={(e) => setLembrar(e.target.checked)}
            />
            Lembrar CPF neste computador
          </label>
          <button type="submit" className="acao acao-primaria w-full" disabled={loading}>
            {loading ? (
              <span
                role="status"
                aria-label="Entrando..."
                className="inline-block h-5 w-5 animate-spin rounded-full border-2 border-current border-t-transparent"
              />
            ) : (
              "Entrar no Sistema"
            )}
          </button>
          <div className="flex justify-between text-sm">
            <button
              type="button"
              className="underline disabled:no-underline"
              disabled={loading}
              onClick={() => setDialogo("recuperacao")}
            >
              Esqueci minha senha
            </button>
            <button
              type="button"
              className="underline disabled:no-underline"
              disabled={loading}
              onClick={() => setDialogo("alteracao")}
            >
              Alterar senha
            </button>
          </div>
        </form>
        <div className="flex justify-center gap-4 border-t border-brand-border bg-brand-surface-subtle px-6 py-2 text-xs text-brand-muted">
          <span className="inline-flex items-center gap-1">
            <IconLock className="h-3.5 w-3.5" />
            Senha criptografada
          </span>
          <span className="inline-flex items-center gap-1">
            <IconSignal className="h-3.5 w-3.5" />
            Suporte Offline Ativo
          </span>
        </div>
      </div>
      {dialogo === "recuperacao" && (
        <DialogoRecuperacaoSenha
          cpf={cpf}
          serverHealth={serverHealth}
          onClose={() => setDialogo(null)}
          onSuccess={setSucesso}
        />
      )}
      {dialogo === "alteracao" && (
        <DialogoAlteracaoSenha
          cpf={cpf}
          serverHealth={serverHealth}
          onClose={() => setDialogo(null)}
          onSuccess={setSucesso}
          onPasswordChanged={() => setSenha("")}
        />
      )}
    </div>
  );
}
