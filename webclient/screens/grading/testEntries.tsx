// Test builds only: the page handle's entries through which the end-to-end
// tests reach exam identification, supervisor release and the grading form
// until the grading screens host them. main.tsx adds them to the handle only
// in a test build; no other build contains this module.
import { useState, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { getDatabase } from "../../database/client";
import { AuthProvider } from "../../services/auth";
import { identifyExam, type IdentificationResult } from "../../services/grading/identification";
import { useBarcodeScanner } from "../../services/grading/useBarcodeScanner";
import { listPendingExams, preloadBatch } from "../../services/preload";
import { saveEvaluation } from "../../services/grading/EvaluationStore";
import { parseExamLabel, type ExamLabel } from "../../services/grading/label";
import { registerRelease, type ReleaseInput } from "../../services/grading/release";
import { PainelGrade, type PainelGradeProps } from "./PainelGrade";

let mounted: { root: Root; host: HTMLElement } | null = null;

/** A minimal in-person host: a label read by the reader is identified and, when authorised, graded. */
function ReaderHost({ corretorId }: { corretorId: string }) {
  const [result, setResult] = useState<IdentificationResult | null>(null);
  const [generation, setGeneration] = useState(0);
  const grading = result !== null && result.tipo === "autorizada";
  useBarcodeScanner({
    ativo: !grading,
    onLeitura: (label) => {
      void getDatabase()
        .then((db) => identifyExam(db, corretorId, label))
        .then(setResult, (e: unknown) => setResult({ tipo: "erro", mensagem: String(e) }));
    },
  });
  return (
    <div className="flex flex-col gap-3">
      <p data-testid="resultado-identificacao" className="font-semibold text-slate-800">
        {result ? result.mensagem : "Leia o código de barras da prova."}
      </p>
      {result && result.tipo === "autorizada" && (
        <PainelGrade
          key={generation}
          disciplinaFixa={result.disciplina.id}
          prova={result.prova}
          onAvaliacaoGravada={() => {
            setResult(null);
            setGeneration((g) => g + 1);
          }}
          onLeituraDescartada={() => discardedReads++}
        />
      )}
    </div>
  );
}

function mountOver(content: ReactNode): void {
  unmount();
  discardedReads = 0;
  const host = document.createElement("div");
  host.setAttribute("data-testid", "painel-grade-teste");
  host.className = "fixed inset-0 z-30 overflow-y-auto bg-white p-6";
  document.body.appendChild(host);
  const root = createRoot(host);
  root.render(<AuthProvider>{content}</AuthProvider>);
  mounted = { root, host };
}
let discardedReads = 0;

function unmount(): void {
  if (!mounted) return;
  mounted.root.unmount();
  mounted.host.remove();
  mounted = null;
}

export const gradingTestEntries = {
  grading: {
    /** Identifies the exam of a 12-digit label for a grader. */
    async identificar(corretorId: string, texto: string) {
      const parsed = parseExamLabel(texto);
      if (!parsed.ok) return { tipo: "erro", mensagem: parsed.motivo };
      return identifyExam(await getDatabase(), corretorId, parsed.identificacao);
    },
    async identificarRotulo(corretorId: string, label: ExamLabel) {
      return identifyExam(await getDatabase(), corretorId, label);
    },
    async registrarLiberacao(input: ReleaseInput) {
      return registerRelease(await getDatabase(), input);
    },
    /** Shows the grading form for an exam over the page (replacing one shown before). */
    montarPainelGrade(props: Pick<PainelGradeProps, "disciplinaFixa" | "prova" | "provaCacheId" | "exigirParecer">) {
      mountOver(<PainelGrade {...props} onLeituraDescartada={() => discardedReads++} />);
    },
    /** Shows the reader host: a label read is identified and, when authorised, graded. */
    montarLeitor(corretorId: string) {
      mountOver(<ReaderHost corretorId={corretorId} />);
    },
    async preCarregar(servidorUrl: string) {
      await preloadBatch(await getDatabase(), servidorUrl);
    },
    /** Saves full marks for the first exam of the batch still to grade; answers the evaluation's id. */
    async gravarProximaPendente(corretorId: string): Promise<string> {
      const db = await getDatabase();
      const [exam] = await listPendingExams(db);
      if (!exam) throw new Error("nenhuma prova pendente no lote");
      const questions = JSON.parse(String(exam.questoes_json)) as { numero_questao: number; nota_maxima: number }[];
      const notas: Record<number, number> = {};
      for (const q of questions) notas[q.numero_questao] = q.nota_maxima;
      const saved = await saveEvaluation(db, {
        disciplinaId: String(exam.disciplina_id),
        corretorId,
        notas,
        somaDasNotas: questions.reduce((sum, q) => sum + q.nota_maxima, 0),
        provaCacheId: String(exam.id),
        idProvaEnvelope: String(exam.id_prova_envelope),
        numAvaliador: Number(exam.num_avaliador),
      });
      return saved.id;
    },
    desmontarPainelGrade: unmount,
    leiturasDescartadas: () => discardedReads,
  },
};
