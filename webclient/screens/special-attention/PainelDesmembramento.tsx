// The inline panel that withdraws one exam from the regular distribution for
// special attention, for distribution managers only. A committed withdrawal
// closes the dialog and calls `onConcluido` even when its publication then
// fails: the failure is shown here and the row waits among the pending
// withdrawals of the distribution screen.
import { useRef, useState } from "react";
import { useDatabase } from "../../database/useDatabase";
import { useAuth } from "../../services/auth/AuthProvider";
import { resolveEnvelopePosition, type CachedExamRow } from "../../services/exams/ExamLookup";
import type { SessionRow } from "../../services/grading/records";
import { postErrorNotice, useErrorNotice } from "../../services/notices/NotificationCenter";
import {
  DISTRIBUTION_MANAGER_ROLES,
  publishWithdrawals,
  withdrawExam,
  type WithdrawalRequest,
} from "../../services/special-attention";
import { FIELD_INPUT_CLASS } from "./shared";

export interface PainelDesmembramentoProps {
  prova: Omit<WithdrawalRequest, "motivo" | "tipoAtendimento">;
  onConcluido: () => void;
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function PainelDesmembramento({ prova, onConcluido }: PainelDesmembramentoProps) {
  const { db } = useDatabase();
  const { usuario, sessao } = useAuth();
  const abrirBotao = useRef<HTMLButtonElement>(null);
  const [aberto, setAberto] = useState(false);
  const [posicao, setPosicao] = useState<number | null>(prova.numPosicao ?? null);
  const [digitar, setDigitar] = useState(false);
  const [posicaoDigitada, setPosicaoDigitada] = useState("");
  const [tipo, setTipo] = useState("");
  const [motivo, setMotivo] = useState("");
  const [erro, setErro] = useState("");
  const [confirmando, setConfirmando] = useState(false);
  const [avisoPublicacao, setAvisoPublicacao] = useState("");
  useErrorNotice("desmembramento-especial", erro);
  if (!usuario || !DISTRIBUTION_MANAGER_ROLES.includes(usuario.perfil)) return null;

  const abrir = async () => {
    if (!db) return;
    setErro("");
    try {
      if (prova.provaCacheId) {
        const copies = await db.select<CachedExamRow>("SELECT * FROM provas_cache WHERE id = ?", [prova.provaCacheId]);
        if (!copies[0]) throw new Error("Prova indisponível.");
        const resolved = await resolveEnvelopePosition(db, copies[0]);
        setPosicao(resolved.posicaoCanonica);
        setDigitar(resolved.posicaoCanonica === null);
      }
      setAberto(true);
    } catch (error) {
      setErro(messageOf(error));
    }
  };

  const confirmar = async () => {
    if (!db || confirmando) return;
    setConfirmando(true);
    setErro("");
    setAvisoPublicacao("");
    let row;
    try {
      const typed = posicaoDigitada.trim() === "" ? null : Number(posicaoDigitada);
      row = await withdrawExam(db, { ...prova, numPosicao: digitar ? typed : posicao, motivo, tipoAtendimento: tipo });
    } catch (error) {
      setErro(messageOf(error));
      setConfirmando(false);
      return;
    }
    let publicationFailure = "";
    if (sessao) {
      try {
        await publishWithdrawals(db, sessao as unknown as SessionRow);
        const [stored] = await db.select<{ publicacao_erro: string | null }>(
          "SELECT publicacao_erro FROM atendimento_especial_provas WHERE id = ?",
          [String(row.id)],
        );
        publicationFailure = stored?.publicacao_erro ?? "";
      } catch (error) {
        publicationFailure = messageOf(error);
      }
    }
    // the withdrawal is committed: the dialog closes whatever the publication did
    setAberto(false);
    setConfirmando(false);
    if (publicationFailure) {
      setAvisoPublicacao(publicationFailure);
      postErrorNotice("desmembramento-especial", publicationFailure);
    }
    onConcluido();
  };

  return (
    <div
      data-testid="painel-desmembramento"
      className="flex flex-col gap-2 rounded-md border border-amber-300 bg-amber-50 p-3"
    >
      <button ref={abrirBotao} type="button" className="acao self-start" onClick={() => void abrir()}>
        Desmembrar para Correção Especial
      </button>
      {erro && (
        <p role="alert" className="text-sm text-red-800">
          {erro}
        </p>
      )}
      {avisoPublicacao && (
        <p role="alert" className="text-sm text-red-800">
          {avisoPublicacao}
        </p>
      )}
      {aberto && (
        <div
          role="dialog"
          aria-label="Desmembrar prova"
          className="flex flex-col gap-2 rounded-md bg-brand-surface p-3"
        >
          {!digitar && posicao !== null && <p>Posição no envelope: {posicao}</p>}
          {digitar && (
            <label className="flex flex-col gap-1 text-sm">
              Posição no envelope
              <input
                type="number"
                min={1}
                autoFocus
                className={FIELD_INPUT_CLASS}
                value={posicaoDigitada}
                onChange={(e) => setPosicaoDigitada(e.target.value)}
              />
            </label>
          )}
          <p className="text-sm">
            A prova sairá da fila regular após a confirmação. Avaliações concluídas impedem esta operação.
          </p>
          <label className="flex flex-col gap-1 text-sm">
            Tipo de atendimento
            <input
              autoFocus={!digitar}
              className={FIELD_INPUT_CLASS}
              disabled={confirmando}
              value={tipo}
              onChange={(e) => setTipo(e.target.value)}
            />
          </label>
          <label className="flex flex-col gap-1 text-sm">
            Motivo do desmembramento
            <textarea
              className={FIELD_INPUT_CLASS}
              disabled={confirmando}
              value={motivo}
              onChange={(e) => setMotivo(e.target.value)}
            />
          </label>
          <div className="flex gap-2">
            <button type="button" className="acao acao-primaria" onClick={() => void confirmar()}>
              Confirmar desmembramento
            </button>
            <button
              type="button"
              className="acao"
              onClick={() => {
                setAberto(false);
                abrirBotao.current?.focus();
              }}
            >
              Cancelar
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
