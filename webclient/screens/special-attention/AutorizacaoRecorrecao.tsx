// The re-grading panel of a concluded special-attention exam: a pending pair
// is checked or renewed (its stored request is sent again unchanged); without
// one, the plan is asked of the central service and an authority authorises
// it online. The authority's password lives only in the field and is cleared
// after every attempt.
import { useEffect, useRef, useState } from "react";
import type { DatabaseHandle } from "../../database/types";
import { useErrorNotice } from "../../services/notices/NotificationCenter";
import {
  authorizeRegrade,
  findPendingRegrade,
  planRegrade,
  renewRegradeAuthorization,
  type QueueRow,
  type RegradeAuthorization,
  type RegradePlan,
} from "../../services/special-attention";
import { FIELD_INPUT_CLASS } from "./shared";

export interface AutorizacaoRecorrecaoProps {
  db: DatabaseHandle;
  prova: QueueRow;
  atual: RegradeAuthorization | null;
  aoAutorizar: (authorization: RegradeAuthorization) => void;
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function AutorizacaoRecorrecao({ db, prova, atual, aoAutorizar }: AutorizacaoRecorrecaoProps) {
  const [pendente, setPendente] = useState<Record<string, unknown> | null>(null);
  const [erro, setErro] = useState("");
  const [confirmacao, setConfirmacao] = useState("");
  const [ocupado, setOcupado] = useState(false);
  const [plano, setPlano] = useState<RegradePlan | null>(null);
  const [aberto, setAberto] = useState(false);
  const [cpf, setCpf] = useState("");
  const [senha, setSenha] = useState("");
  // after a refused attempt the fields, disabled while it ran, take the focus again
  const cpfField = useRef<HTMLInputElement>(null);
  const [refocus, setRefocus] = useState(false);
  useEffect(() => {
    if (refocus && !ocupado) {
      cpfField.current?.focus();
      setRefocus(false);
    }
  }, [refocus, ocupado]);
  useErrorNotice("autorizar-recorrecao-especial", erro);

  const readPending = async (live: () => boolean = () => true) => {
    try {
      const found = await findPendingRegrade(db, prova.id);
      if (live()) setPendente(found);
    } catch (error) {
      if (live()) setErro(messageOf(error));
    }
  };
  useEffect(() => {
    let live = true;
    void readPending(() => live);
    return () => {
      live = false;
    };
    // read again for every exam
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [db, prova.id]);

  const start = async () => {
    setErro("");
    setConfirmacao("");
    setOcupado(true);
    try {
      if (!pendente) setPlano(atual ?? (await planRegrade(db, prova)));
      setAberto(true);
    } catch (error) {
      setErro(messageOf(error));
    } finally {
      setOcupado(false);
    }
  };

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    setOcupado(true);
    setErro("");
    try {
      if (pendente) {
        await renewRegradeAuthorization(db, pendente, { cpf, senha });
        setConfirmacao(
          "Autorização conferida. A fila repetirá a requisição original e recuperará os recibos, sem alterar as notas.",
        );
        await readPending();
      } else if (plano) {
        aoAutorizar(await authorizeRegrade(db, plano, { cpf, senha }, atual));
      }
      setAberto(false);
      setCpf("");
    } catch (error) {
      setErro(messageOf(error));
      setRefocus(true);
    } finally {
      setSenha("");
      setOcupado(false);
    }
  };

  const label = pendente
    ? "Conferir ou renovar autorização de envio"
    : atual
      ? "Renovar autorização da recorreção"
      : "Solicitar recorreção";
  return (
    <section
      aria-label="Autorização de recorreção especial"
      data-testid="autorizacao-recorrecao"
      className="flex flex-col gap-2 rounded-md border border-brand-border p-3"
    >
      <h4 className="font-semibold">Autorização de recorreção especial</h4>
      <p className="text-sm">
        {pendente
          ? "Há uma recorreção salva nesta estação com confirmação central ainda desconhecida. Confira ou renove a autorização para recuperar os recibos ou retomar o envio do mesmo par."
          : "Recorrigir exige autorização online de supervisor/chefe da banca ou administrador. As duas grades, justificativas e parecer começam vazios."}
      </p>
      {pendente?.ultimo_erro ? <p role="status">{String(pendente.ultimo_erro)}</p> : null}
      {confirmacao && <p role="status">{confirmacao}</p>}
      {erro && (
        <p role="alert" className="text-red-800">
          {erro}
        </p>
      )}
      <button type="button" className="acao self-start" disabled={ocupado} onClick={() => void start()}>
        {label}
      </button>
      {aberto && (
        <form
          aria-label="Autorizar recorreção especial"
          onSubmit={(e) => void submit(e)}
          className="flex flex-col gap-2 rounded-md bg-brand-background p-3"
        >
          <p className="text-sm">
            A autoridade deve ser pessoa distinta do operador e do operador real. A senha não será guardada nem enviada
            com as notas.
          </p>
          <label className="flex flex-col gap-1 text-sm">
            CPF da autoridade
            <input
              ref={cpfField}
              className={FIELD_INPUT_CLASS}
              inputMode="numeric"
              autoComplete="off"
              autoFocus
              required
              disabled={ocupado}
              value={cpf}
              onChange={(e) => setCpf(e.target.value)}
            />
          </label>
          <label className="flex flex-col gap-1 text-sm">
            Senha da autoridade
            <input
              className={FIELD_INPUT_CLASS}
              type="password"
              autoComplete="off"
              required
              disabled={ocupado}
              value={senha}
              onChange={(e) => setSenha(e.target.value)}
            />
          </label>
          <div className="flex gap-2">
            <button type="submit" className="acao acao-primaria" disabled={ocupado}>
              {ocupado ? "Conferindo autorização…" : "Autorizar recorreção"}
            </button>
            <button
              type="button"
              className="acao"
              onClick={() => {
                setAberto(false);
                setCpf("");
                setSenha("");
              }}
            >
              Cancelar autorização
            </button>
          </div>
        </form>
      )}
    </section>
  );
}
