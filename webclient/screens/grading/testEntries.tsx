// Test builds only: the page handle's entries through which the end-to-end
// tests reach exam identification, supervisor release and the grading form
// until the grading screens host them. main.tsx adds them to the handle only
// in a test build; no other build contains this module.
import { createRoot, type Root } from "react-dom/client";
import { getDatabase } from "../../database/client";
import { AuthProvider } from "../../services/auth";
import { identifyExam } from "../../services/grading/identification";
import { parseExamLabel, type ExamLabel } from "../../services/grading/label";
import { registerRelease, type ReleaseInput } from "../../services/grading/release";
import { PainelGrade, type PainelGradeProps } from "./PainelGrade";

let mounted: { root: Root; host: HTMLElement } | null = null;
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
      unmount();
      discardedReads = 0;
      const host = document.createElement("div");
      host.setAttribute("data-testid", "painel-grade-teste");
      host.className = "fixed inset-0 z-30 overflow-y-auto bg-white p-6";
      document.body.appendChild(host);
      const root = createRoot(host);
      root.render(
        <AuthProvider>
          <PainelGrade {...props} onLeituraDescartada={() => discardedReads++} />
        </AuthProvider>,
      );
      mounted = { root, host };
    },
    desmontarPainelGrade: unmount,
    leiturasDescartadas: () => discardedReads,
  },
};
