// Typing an exam's identity when its label cannot be read: examination,
// envelope (2 digits of discipline, 4 of envelope), position and evaluator.
// Fields keep digits only; errors stay under their field; nothing reaches the
// host until every field is valid. The host may snapshot and restore the
// fields around a barcode burst, focus the first field, and clear the form.
import { useEffect, useImperativeHandle, useLayoutEffect, useRef, useState, type KeyboardEvent, type Ref } from "react";
import {
  validateManualIdentification,
  type AvaliacaoOption,
  type ExamLabel,
  type ManualDiscipline,
  type ManualIdentificationErrors,
} from "../../services/grading/label";

export interface EntradaManualHandle {
  snapshot(): void;
  restore(): void;
  focusFirst(): void;
  clear(): void;
}

export interface EntradaManualProps {
  onIdentificar: (identificacao: ExamLabel) => void;
  onCancelar: () => void;
  desabilitado?: boolean;
  avaliacoes: readonly AvaliacaoOption[];
  avaliacaoInicial?: string;
  /** The known disciplines, for the envelope field's hint (none: a generic example). */
  disciplinas?: readonly ManualDiscipline[];
  ref?: Ref<EntradaManualHandle>;
}

type Field = "envelope" | "posicao" | "avaliador";
interface Fields {
  avaliacao: string;
  envelope: string;
  posicao: string;
  avaliador: string;
}

const WIDTH: Record<Field, number> = { envelope: 6, posicao: 2, avaliador: 1 };
const LABEL: Record<Field, string> = {
  envelope: "Número do Envelope:",
  posicao: "Posição da prova:",
  avaliador: "Número do Avaliador:",
};
export const NO_EXAMINATION = "Nenhuma avaliação disponível";

const two = (n: number) => String(n).padStart(2, "0");

/**
 * The envelope field's form: the discipline's two digits, then the envelope's
 * four as printed. The example takes the discipline the typed digits name
 * (or the examination's only one) when it is known.
 */
export function envelopeHint(disciplinas: readonly ManualDiscipline[], avaliacao: string, envelope: string): string {
  const ofExamination = disciplinas.filter((d) => String(d.codAvaliacao) === avaliacao);
  const typed =
    envelope.length >= 2 ? ofExamination.find((d) => two(d.codDisciplina) === envelope.slice(0, 2)) : undefined;
  const known = typed ?? (ofExamination.length === 1 ? ofExamination[0] : undefined);
  if (!known) return "disciplina + envelope: 150034";
  const code = two(known.codDisciplina);
  return `disciplina + envelope: ${code}0034` + (known.nome ? ` (${code} = ${known.nome})` : "");
}

export function EntradaManual({
  onIdentificar,
  onCancelar,
  desabilitado = false,
  avaliacoes,
  avaliacaoInicial = "",
  disciplinas = [],
  ref,
}: EntradaManualProps) {
  const empty = (): Fields => ({ avaliacao: avaliacaoInicial, envelope: "", posicao: "", avaliador: "" });
  const [fields, setFields] = useState<Fields>(empty);
  const [erros, setErros] = useState<ManualIdentificationErrors>({});
  const saved = useRef<{ fields: Fields; erros: ManualIdentificationErrors } | null>(null);
  const current = useRef({ fields, erros });
  useLayoutEffect(() => {
    current.current = { fields, erros };
  });
  const select = useRef<HTMLSelectElement>(null);
  const envelope = useRef<HTMLInputElement>(null);

  const known = (code: string) => avaliacoes.some((a) => String(a.codAvaliacao) === code);
  const semAvaliacoes = avaliacoes.length === 0;

  // A list that lost the chosen examination goes back to the initial choice.
  useEffect(() => {
    if (fields.avaliacao !== "" && !known(fields.avaliacao)) {
      setFields((f) => ({ ...f, avaliacao: avaliacaoInicial }));
    }
    // only when the list or the initial choice changes
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [avaliacoes, avaliacaoInicial]);

  useImperativeHandle(
    ref,
    () => ({
      snapshot() {
        saved.current = { fields: { ...current.current.fields }, erros: { ...current.current.erros } };
      },
      restore() {
        if (!saved.current) return;
        const { fields: f, erros: e } = saved.current;
        saved.current = null;
        current.current = { fields: f, erros: e };
        setFields(f);
        setErros(e);
      },
      focusFirst() {
        const chosen = current.current.fields.avaliacao;
        if ((chosen === "" || !known(chosen)) && avaliacoes.length > 0) select.current?.focus();
        else envelope.current?.focus();
      },
      clear() {
        saved.current = null;
        const f = empty();
        current.current = { fields: f, erros: {} };
        setFields(f);
        setErros({});
      },
    }),
    // the handle reads the latest state through refs
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [avaliacoes, avaliacaoInicial],
  );

  const submit = () => {
    if (desabilitado) return;
    const avaliacao = known(fields.avaliacao) ? fields.avaliacao : "";
    const result = validateManualIdentification({ ...fields, avaliacao });
    if (!result.ok) {
      const e = { ...result.erros };
      if (e.avaliacao && semAvaliacoes) e.avaliacao = NO_EXAMINATION;
      setErros(e);
      return;
    }
    setErros({});
    onIdentificar(result.identificacao);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLFormElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onCancelar();
      return;
    }
    if (
      e.key === "Enter" &&
      !e.shiftKey &&
      !e.ctrlKey &&
      !e.altKey &&
      !e.metaKey &&
      e.target instanceof HTMLSelectElement
    ) {
      e.preventDefault();
      submit();
    }
  };

  const fieldClass = (invalid: boolean) =>
    `rounded border px-2 py-1 font-mono disabled:bg-slate-100 focus-visible:outline focus-visible:outline-2 focus-visible:outline-blue-700 ${
      invalid ? "border-red-600" : "border-slate-400"
    }`;

  return (
    <form
      noValidate
      aria-label="Entrada manual da prova"
      data-testid="entrada-manual"
      className="flex flex-col gap-3"
      onKeyDown={onKeyDown}
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}
    >
      <label className="flex flex-col gap-1 text-sm text-slate-800">
        Avaliação:
        <select
          ref={select}
          data-testid="entrada-manual-avaliacao"
          value={known(fields.avaliacao) ? fields.avaliacao : ""}
          disabled={desabilitado || semAvaliacoes}
          aria-invalid={erros.avaliacao ? true : undefined}
          onChange={(e) => {
            const value = e.target.value;
            setFields((f) => ({ ...f, avaliacao: value }));
            setErros((x) => ({ ...x, avaliacao: undefined }));
          }}
          className={fieldClass(Boolean(erros.avaliacao))}
        >
          <option value="" disabled>
            {semAvaliacoes ? NO_EXAMINATION : "Selecione"}
          </option>
          {avaliacoes.map((a) => (
            <option key={a.codAvaliacao} value={String(a.codAvaliacao)}>
              {a.nome}
            </option>
          ))}
        </select>
        {erros.avaliacao && (
          <span data-testid="entrada-manual-avaliacao-erro" className="text-xs text-red-700">
            {erros.avaliacao}
          </span>
        )}
      </label>
      <div className="flex flex-wrap gap-3">
        {(Object.keys(WIDTH) as Field[]).map((name) => (
          <label key={name} className="flex flex-col gap-1 text-sm text-slate-800">
            {LABEL[name]}
            <input
              ref={name === "envelope" ? envelope : undefined}
              type="text"
              inputMode="numeric"
              autoComplete="off"
              maxLength={WIDTH[name]}
              size={WIDTH[name] + 2}
              data-testid={`entrada-manual-${name}`}
              value={fields[name]}
              disabled={desabilitado}
              aria-invalid={erros[name] ? true : undefined}
              aria-describedby={name === "envelope" ? "entrada-manual-envelope-formato" : undefined}
              onChange={(e) => {
                const value = e.target.value.replace(/[^0-9]/g, "").slice(0, WIDTH[name]);
                setFields((f) => ({ ...f, [name]: value }));
                setErros((x) => ({ ...x, [name]: undefined }));
              }}
              style={{ width: `${WIDTH[name] + 2}ch`, boxSizing: "content-box" }}
              className={fieldClass(Boolean(erros[name]))}
            />
            {name === "envelope" && (
              <span
                id="entrada-manual-envelope-formato"
                data-testid="entrada-manual-envelope-formato"
                className="max-w-[18rem] text-xs text-slate-600"
              >
                {envelopeHint(disciplinas, known(fields.avaliacao) ? fields.avaliacao : "", fields.envelope)}
              </span>
            )}
            {erros[name] && (
              <span data-testid={`entrada-manual-${name}-erro`} className="text-xs text-red-700">
                {erros[name]}
              </span>
            )}
          </label>
        ))}
      </div>
      <div className="flex flex-wrap gap-2">
        <button
          type="submit"
          data-testid="entrada-manual-identificar"
          disabled={desabilitado}
          className="acao acao-primaria"
        >
          Identificar prova [Enter]
        </button>
        <button
          type="button"
          data-testid="entrada-manual-cancelar"
          disabled={desabilitado}
          onClick={onCancelar}
          className="acao"
        >
          Voltar à leitura [Esc]
        </button>
      </div>
    </form>
  );
}
