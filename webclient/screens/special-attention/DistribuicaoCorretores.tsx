// The managers' screen "Distribuição dos corretores": each grader's envelopes
// with the state of every exam, today's in-person quota, this author's
// withdrawals still waiting for publication ("Tentar publicar"), and a
// withdrawal panel on every pending exam of evaluator 1 or 2.
import { useCallback, useEffect, useRef, useState } from "react";
import { useDatabase } from "../../database/useDatabase";
import { useAuth } from "../../services/auth/AuthProvider";
import type { SessionRow } from "../../services/grading/records";
import { useErrorNotice } from "../../services/notices/NotificationCenter";
import {
  DISTRIBUTION_MANAGER_ROLES,
  SPECIAL_ATTENTION_EVENT,
  loadDistribution,
  publishWithdrawals,
  type DistributionGroup,
} from "../../services/special-attention";
import { PainelDesmembramento } from "./PainelDesmembramento";

interface PendingWithdrawal {
  id: string;
  num_envelope: number;
  num_posicao: number;
  conflito_publicacao: number;
  publicacao_erro: string | null;
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** The way of grading as a grader reads it: cached copies carry "presencial" or "online", positions "Presencial". */
export function modalityLabel(modalidade: string | null | undefined): string {
  const text = (modalidade ?? "").trim();
  return text === "" ? "Online" : text.charAt(0).toUpperCase() + text.slice(1);
}

export function DistribuicaoCorretores() {
  const { db } = useDatabase();
  const { usuario, sessao } = useAuth();
  const [grupos, setGrupos] = useState<DistributionGroup[] | null>(null);
  const [pendentes, setPendentes] = useState<PendingWithdrawal[]>([]);
  const [erro, setErro] = useState("");
  const allowed = !!usuario && DISTRIBUTION_MANAGER_ROLES.includes(usuario.perfil);
  // after a withdrawal the keyboard stays on its exam's line (its panel is gone); after the last
  // pending publication it goes to the screen's title
  const section = useRef<HTMLElement>(null);
  const focusAfterLoad = useRef<string | null>(null);
  useEffect(() => {
    const key = focusAfterLoad.current;
    if (!key || !section.current) return;
    focusAfterLoad.current = null;
    const target =
      [...section.current.querySelectorAll<HTMLElement>("[data-foco]")].find((el) => el.dataset.foco === key) ??
      section.current.querySelector<HTMLElement>("h2");
    target?.focus();
  }, [grupos, pendentes]);

  const load = useCallback(async () => {
    if (!db || !allowed) return;
    try {
      const groups = await loadDistribution(db);
      let waiting: PendingWithdrawal[] = [];
      if (sessao) {
        waiting = await db.select<PendingWithdrawal>(
          "SELECT p.id, p.num_envelope, p.num_posicao, p.conflito_publicacao, p.publicacao_erro FROM atendimento_especial_provas p JOIN log_overrides_distribuicao l ON l.atendimento_id = p.id WHERE p.publicado_em IS NULL AND p.servidor_url = ? AND l.autor_id = ? AND l.impersonated_by IS ?",
          [sessao.servidor_url, sessao.usuario_id, sessao.impersonated_by_usuario_id ?? null],
        );
      }
      setGrupos(groups);
      setPendentes(waiting);
      setErro("");
    } catch (error) {
      setErro(messageOf(error));
      setGrupos((g) => g ?? []);
    }
  }, [db, allowed, sessao]);

  useEffect(() => {
    void load();
    const onEvent = () => void load();
    window.addEventListener(SPECIAL_ATTENTION_EVENT, onEvent);
    return () => window.removeEventListener(SPECIAL_ATTENTION_EVENT, onEvent);
  }, [load]);

  useErrorNotice("distribuicao-especial", erro);
  const firstUnresolved = grupos?.flatMap((g) => g.provas).find((p) => p.erroIdentificacao)?.erroIdentificacao ?? "";
  useErrorNotice("identificacao-distribuicao-especial", firstUnresolved);
  useErrorNotice("publicacao-especial", pendentes.find((p) => p.publicacao_erro)?.publicacao_erro ?? "");

  if (!allowed) {
    return (
      <p role="alert" className="text-red-700">
        Perfil não autorizado para consultar a distribuição.
      </p>
    );
  }

  const tryPublish = async () => {
    if (!db || !sessao) return;
    try {
      await publishWithdrawals(db, sessao as unknown as SessionRow);
      focusAfterLoad.current = "titulo";
      await load();
    } catch (error) {
      setErro(messageOf(error));
    }
  };

  return (
    <section
      ref={section}
      aria-label="Distribuição para supervisão"
      data-testid="distribuicao-corretores"
      className="flex flex-col gap-4 rounded-lg bg-brand-surface p-4"
    >
      <div className="flex items-center justify-between">
        <h2 tabIndex={-1} className="text-xl font-semibold">
          Distribuição dos corretores
        </h2>
        <button type="button" className="acao" onClick={() => void load()}>
          Atualizar distribuição
        </button>
      </div>
      {erro && (
        <p role="alert" className="text-red-800">
          {erro}
        </p>
      )}
      {pendentes.length > 0 && (
        <div className="rounded-md border border-amber-300 bg-amber-50 p-3">
          <h3 className="font-semibold">Pendências de desmembramento</h3>
          <ul>
            {pendentes.map((p) => (
              <li key={p.id}>
                Envelope {p.num_envelope}, posição {p.num_posicao}.{" "}
                {p.publicacao_erro ?? "Aguarda publicação pelo responsável."}
              </li>
            ))}
          </ul>
          {pendentes.some((p) => Number(p.conflito_publicacao) !== 1) && (
            <button type="button" className="acao mt-2" onClick={() => void tryPublish()}>
              Tentar publicar
            </button>
          )}
        </div>
      )}
      {grupos === null ? (
        <p role="status">Carregando distribuição...</p>
      ) : grupos.length === 0 ? (
        <p>Nenhum envelope autorizado neste computador.</p>
      ) : (
        grupos.map((g) => (
          <section
            key={g.id}
            aria-label={`Envelope ${g.numero} de ${g.corretor}`}
            className="flex flex-col gap-2 rounded-md border border-brand-border p-3"
          >
            <h3 className="font-semibold">
              {g.disciplina} · Evento {g.evento} · Envelope {g.numero} · Corretor {g.corretor}
            </h3>
            <p role="status" className="text-sm">
              {g.totalRegular} provas regulares · {g.pendentes} pendentes · Cota presencial de hoje: {g.cotaHoje}
            </p>
            {g.pendentes === 0 && <p className="text-sm">Envelope concluído: nenhuma prova regular pendente.</p>}
            <ul className="flex flex-col gap-2">
              {g.provas.map((p) => (
                <li
                  key={p.id}
                  tabIndex={-1}
                  data-foco={JSON.stringify([g.id, p.posicao, p.avaliador])}
                  className="flex flex-col gap-1"
                >
                  <span>
                    Posição {p.posicao ?? "não informada"} · Avaliador {p.avaliador} · {modalityLabel(p.modalidade)} ·{" "}
                    {p.status}
                  </span>
                  {p.erroIdentificacao ? (
                    <p role="alert" className="text-sm text-red-800">
                      {p.erroIdentificacao}
                    </p>
                  ) : (
                    p.status === "Pendente" &&
                    (p.avaliador === 1 || p.avaliador === 2) && (
                      <PainelDesmembramento
                        prova={p.pedido}
                        onConcluido={() => {
                          focusAfterLoad.current = JSON.stringify([g.id, p.posicao, p.avaliador]);
                          void load();
                        }}
                      />
                    )
                  )}
                </li>
              ))}
            </ul>
          </section>
        ))
      )}
    </section>
  );
}
