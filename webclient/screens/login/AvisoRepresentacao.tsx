// The banner shown on every page while an administrator represents another
// user, with the way back to the administrator's own session.
import { useState } from "react";
import { useAuth } from "../../services/auth";
import { IconShield } from "../shell/icons";

export function AvisoRepresentacao() {
  const { isImpersonated, usuario, impersonatedBy, loading, stopImpersonation } = useAuth();
  const [erro, setErro] = useState("");
  if (!isImpersonated || !usuario || !impersonatedBy) return null;

  const sair = async () => {
    setErro("");
    const result = await stopImpersonation();
    if (!result.success) setErro(result.error || "Falha ao encerrar representação");
  };

  return (
    <section
      aria-label="Aviso de Modo de Representação"
      data-testid="aviso-representacao"
      data-topo-avisos=""
      className="sticky top-0 z-30 flex flex-wrap items-center gap-x-4 gap-y-2 bg-amber-400 px-6 py-2 text-amber-950 shadow"
    >
      <IconShield className="h-5 w-5" />
      <p className="font-bold uppercase">MODO DE REPRESENTAÇÃO ATIVO</p>
      <span className="rounded bg-amber-950 px-2 py-0.5 text-xs font-bold uppercase text-amber-100">
        AUDITORIA Pelk
      </span>
      <p className="text-sm">
        Operador Administrador: <strong>{impersonatedBy.nome}</strong> <span aria-hidden="true">→</span> Representando:{" "}
        <strong>{usuario.nome}</strong> ({usuario.perfil})
      </p>
      <button
        type="button"
        className="ml-auto rounded-md border border-amber-950 px-3 py-1 text-sm font-semibold hover:bg-amber-300"
        title="Encerrar representação e restaurar sessão do Administrador"
        disabled={loading}
        onClick={() => void sair()}
      >
        Sair da Representação
      </button>
      {erro && (
        <p role="alert" className="w-full text-sm font-semibold text-red-900">
          {erro}
        </p>
      )}
    </section>
  );
}
