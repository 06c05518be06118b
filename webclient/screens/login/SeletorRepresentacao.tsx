// The administrator's picker of the user to represent. The list is loaded
// anew at every opening; the search narrows what is shown, never the count
// of eligible users; nothing can be started or closed while a start runs.
import { useEffect, useMemo, useRef, useState } from "react";
import { authService, useAuth } from "../../services/auth";
import { errorMessage } from "../../services/central/errors";
import { formatCpf } from "../../services/central/text";

export interface RepresentableUser {
  id: string;
  cpf: string;
  nome: string;
  email: string;
  perfil: string;
  ativo?: number;
}

export const DEFAULT_REASON = "Auditoria técnica / Suporte operacional";

/** The users whose name, CPF as received, profile or e-mail contains the text, ignoring case. */
export function filterRepresentable(users: readonly RepresentableUser[], text: string): RepresentableUser[] {
  const needle = text.toLocaleLowerCase("pt-BR");
  if (needle === "") return [...users];
  return users.filter((u) =>
    [u.nome, u.cpf, u.perfil, u.email].some((v) =>
      String(v ?? "")
        .toLocaleLowerCase("pt-BR")
        .includes(needle),
    ),
  );
}

const BADGE: Record<string, string> = {
  Corretor: "bg-blue-100 text-blue-900",
  "Chefe de Banca": "bg-purple-100 text-purple-900",
  Supervisor: "bg-amber-100 text-amber-900",
};

export function SeletorRepresentacao({ isOpen, onClose }: { isOpen: boolean; onClose: () => void }) {
  const { usuario, loading, startImpersonation } = useAuth();
  const [users, setUsers] = useState<RepresentableUser[]>([]);
  const [carregando, setCarregando] = useState(false);
  const [erro, setErro] = useState("");
  const [motivo, setMotivo] = useState(DEFAULT_REASON);
  const [busca, setBusca] = useState("");
  const [iniciando, setIniciando] = useState(false);
  const generation = useRef(0);
  const userId = usuario?.id;

  useEffect(() => {
    generation.current += 1;
    if (!isOpen) return;
    const mine = generation.current;
    setUsers([]);
    setErro("");
    setCarregando(true);
    authService.getRepresentableUsers().then(
      (list: RepresentableUser[]) => {
        if (generation.current !== mine) return;
        setUsers(list);
        setCarregando(false);
      },
      (failure: unknown) => {
        if (generation.current !== mine) return;
        setErro(errorMessage(failure) || "Falha ao listar avaliadores");
        setCarregando(false);
      },
    );
  }, [isOpen, userId]);

  const shown = useMemo(() => filterRepresentable(users, busca), [users, busca]);
  const locked = loading || iniciando;
  const close = () => {
    if (!locked) onClose();
  };

  if (!isOpen) return null;

  if (usuario?.perfil !== "Administrador") {
    return (
      <div
        role="alert"
        className="fixed right-4 top-24 z-50 max-w-sm rounded-lg border border-red-600 bg-brand-surface p-4 text-brand-text shadow-xl"
      >
        <p className="font-bold">Acesso Restrito</p>
        <p className="text-sm">A funcionalidade de representação é exclusiva para usuários com perfil Administrador.</p>
        <button type="button" className="acao mt-2" onClick={onClose}>
          Fechar
        </button>
      </div>
    );
  }

  const representar = async (user: RepresentableUser) => {
    if (locked) return;
    setErro("");
    setIniciando(true);
    try {
      const result = await startImpersonation(user.id, motivo);
      if (result.success) {
        setIniciando(false);
        onClose();
        return;
      }
      setErro(result.error || "Erro ao iniciar representação");
    } catch (failure) {
      setErro(errorMessage(failure) || "Erro ao iniciar representação");
    }
    setIniciando(false);
  };

  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4"
      onKeyDown={(e) => e.key === "Escape" && close()}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="impersonation-modal-title"
        className="animate-fade-in flex max-h-[92vh] w-full max-w-2xl flex-col overflow-hidden rounded-xl bg-brand-surface text-brand-text shadow-2xl"
      >
        <div className="flex items-start gap-3 theme-header px-5 py-3">
          <div className="flex-1">
            <h2 id="impersonation-modal-title" className="text-lg font-bold">
              Representar Avaliador (Auditoria e Diagnóstico)
            </h2>
            <p className="text-sm opacity-90">
              Consulte e corrija com as permissões do avaliador. O administrador será registrado na auditoria.
            </p>
          </div>
          <button
            type="button"
            aria-label="Fechar modal"
            disabled={locked}
            className="rounded px-2 text-xl leading-none hover:bg-white/10"
            onClick={close}
          >
            ×
          </button>
        </div>
        <div className="flex flex-col gap-3 overflow-y-auto p-5">
          <div className="flex flex-col gap-1">
            <label htmlFor="motivo-input" className="text-sm font-semibold">
              Motivo da Representação (Log de Auditoria)
            </label>
            <input
              id="motivo-input"
              value={motivo}
              placeholder="Ex: Resolução de divergência na questão 4 / Suporte técnico de fila"
              onChange={(e) => setMotivo(e.target.value)}
              className="rounded-md border border-brand-border px-3 py-2"
            />
            <p className="text-xs text-brand-muted">
              O motivo, o administrador e o avaliador serão registrados com data e hora.
            </p>
          </div>
          <input
            type="search"
            aria-label="Buscar avaliador por nome, CPF ou perfil..."
            placeholder="Buscar avaliador por nome, CPF ou perfil..."
            value={busca}
            onChange={(e) => setBusca(e.target.value)}
            className="rounded-md border border-brand-border px-3 py-2"
          />
          {carregando && <p role="status">Carregando avaliadores do vestibular...</p>}
          {erro && (
            <p role="alert" className="rounded border border-red-600 bg-red-50 p-2 text-sm text-red-800">
              {erro}
            </p>
          )}
          {!carregando && (
            <ul className="flex flex-col divide-y divide-brand-border" data-testid="lista-representaveis">
              {shown.map((user) => (
                <li key={user.id} className="flex items-center gap-3 py-2">
                  <span
                    aria-hidden="true"
                    className="flex h-9 w-9 items-center justify-center rounded-full bg-brand-surface-hover font-bold"
                  >
                    {user.nome.slice(0, 1).toUpperCase()}
                  </span>
                  <div className="min-w-0 flex-1">
                    <p className="flex flex-wrap items-center gap-2 font-semibold">
                      {user.nome}
                      <span className={`rounded px-1.5 text-xs ${BADGE[user.perfil] ?? "bg-slate-100 text-slate-900"}`}>
                        {user.perfil}
                      </span>
                    </p>
                    <p className="truncate text-xs text-brand-muted">
                      CPF: {formatCpf(user.cpf)} • {user.email}
                    </p>
                  </div>
                  <button
                    type="button"
                    className="acao acao-primaria"
                    title={`Representar ${user.nome}`}
                    disabled={locked}
                    onClick={() => void representar(user)}
                  >
                    Representar
                  </button>
                </li>
              ))}
              {shown.length === 0 && (
                <li className="py-3 text-sm text-brand-muted">
                  Nenhum avaliador não-administrador encontrado para o filtro informado.
                </li>
              )}
            </ul>
          )}
        </div>
        <div className="flex items-center justify-between border-t border-brand-border px-5 py-3 text-sm">
          <p>
            Total elegível: <strong data-testid="total-elegivel">{users.length}</strong> avaliador(es)
          </p>
          <button type="button" className="acao" disabled={locked} onClick={close}>
            Cancelar
          </button>
        </div>
      </div>
    </div>
  );
}
