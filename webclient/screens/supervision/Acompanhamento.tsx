// The supervision panel's frame ("Acompanhamento da correção"): it loads the
// user's supervision contexts, seeds the navigator's memory from an occurrence
// target, and turns every refusal (denied access, expired session) into its
// message with the memory cleared. The shell rebuilds it for every scope and
// target.
import { useEffect, useRef, useState } from "react";
import {
  PainelAccessDeniedError,
  PainelSessionExpiredError,
  fetchContextos,
  isPainelRefusal,
  isReportKey,
  type Contextos,
  type OccurrenceTarget,
  type PainelConnection,
} from "../../services/supervision";
import { useErrorNotice } from "../../services/notices";
import { EMPTY_FORM, NavegadorAcompanhamento, type NavigatorMemory } from "./NavegadorAcompanhamento";

export interface AcompanhamentoProps {
  conexao: PainelConnection | null | undefined;
  alvo?: OccurrenceTarget | null;
}

/** The navigator memory an occurrence target opens: its report in history mode, filtered to its exam. */
export function memoryFromTarget(alvo: OccurrenceTarget | null | undefined): NavigatorMemory {
  if (!alvo || !isReportKey(alvo.relatorio)) return {};
  const form = { envelope: alvo.envelope ?? "", posicao: alvo.posicao ?? "", avaliador: alvo.avaliador ?? "" };
  return {
    avaliacaoId: alvo.avaliacaoId,
    disciplinaId: alvo.disciplinaId,
    relatorio: alvo.relatorio,
    modo: "historico",
    data: undefined,
    pagina: 1,
    rascunho: { ...form },
    filtro: { ...form },
  };
}

type Frame =
  | { fase: "carregando" }
  | { fase: "recusado"; mensagem: string; repetir: boolean }
  | { fase: "falhou"; mensagem: string }
  | { fase: "vazio" }
  | { fase: "navegador"; contextos: Contextos };

export function Acompanhamento({ conexao, alvo }: AcompanhamentoProps) {
  const heading = useRef<HTMLHeadingElement>(null);
  const memory = useRef<NavigatorMemory>(memoryFromTarget(alvo));
  const [frame, setFrame] = useState<Frame>({ fase: "carregando" });
  const [attempt, setAttempt] = useState(0);
  const servidor = conexao?.servidor;
  const token = conexao?.token;
  const usuario = conexao?.usuario;
  const message = frame.fase === "recusado" || frame.fase === "falhou" ? frame.mensagem : "";
  useErrorNotice("painel", message);

  useEffect(() => heading.current?.focus(), []);

  useEffect(() => {
    if (!servidor || !token) return;
    const controller = new AbortController();
    let live = true;
    setFrame({ fase: "carregando" });
    fetchContextos({ servidor, token, usuario }, controller.signal).then(
      (contextos) => {
        if (!live) return;
        setFrame(contextos.contextos.length === 0 ? { fase: "vazio" } : { fase: "navegador", contextos });
      },
      (error: unknown) => {
        if (!live) return;
        if (isPainelRefusal(error)) refuse(error);
        else
          setFrame({ fase: "falhou", mensagem: (error instanceof Error && error.message) || "Central indisponível." });
      },
    );
    return () => {
      live = false;
      controller.abort();
    };
  }, [servidor, token, usuario, attempt]);

  function refuse(error: PainelAccessDeniedError | PainelSessionExpiredError | unknown) {
    memory.current = { rascunho: { ...EMPTY_FORM } };
    setFrame({
      fase: "recusado",
      mensagem: (error instanceof Error && error.message) || "Central indisponível.",
      repetir: !(error instanceof PainelSessionExpiredError),
    });
  }

  const retry = (frame.fase === "falhou" || frame.fase === "vazio" || (frame.fase === "recusado" && frame.repetir)) && (
    <button type="button" className="acao" onClick={() => setAttempt((n) => n + 1)}>
      Consultar vínculos novamente
    </button>
  );

  return (
    <section
      aria-labelledby="acompanhamento-titulo"
      data-testid="acompanhamento"
      className="space-y-3 p-4 text-brand-text"
    >
      <h2
        id="acompanhamento-titulo"
        ref={heading}
        tabIndex={-1}
        className="text-xl font-semibold focus:outline focus:outline-2 focus:outline-brand-primary"
      >
        Acompanhamento da correção
      </h2>
      <p className="text-sm text-brand-muted">
        Registros da central, conforme o vínculo autorizado de cada banca. A fila e os recibos desta estação ficam no
        indicador de sincronização.
      </p>
      {!servidor || !token ? (
        <p>A central está indisponível para esta sessão. Entre online para consultar as bancas.</p>
      ) : frame.fase === "carregando" ? (
        <p role="status">Consultando as bancas na central…</p>
      ) : frame.fase === "vazio" ? (
        <>
          <p>Nenhuma banca de gestão vinculada a esta sessão.</p>
          {retry}
        </>
      ) : frame.fase === "navegador" ? (
        <NavegadorAcompanhamento
          key={`${servidor}|${token}`}
          conexao={{ servidor, token, usuario }}
          contextos={frame.contextos}
          memoria={memory.current}
          aoRecusar={(error) => refuse(error)}
        />
      ) : (
        <>
          <p role="alert" className="text-red-700">
            {frame.mensagem}
          </p>
          {retry}
        </>
      )}
    </section>
  );
}

export default Acompanhamento;
