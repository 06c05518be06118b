// @vitest-environment jsdom
// The sign-in card shows the remembered CPF in its very first paint: filled in
// later, it would replace what a quick user had already typed.
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, expect, it } from "vitest";
import { AuthProvider } from "../../services/auth/AuthProvider";
import { REMEMBERED_CPF_KEY } from "../../services/shell/rememberedCpf";
import { TelaLogin } from "./TelaLogin";

afterEach(() => localStorage.clear());

it("paints the remembered CPF and its choice before any effect runs", () => {
  localStorage.setItem(REMEMBERED_CPF_KEY, JSON.stringify({ cpf: "52998224725", lembrar: true }));
  const page = document.createElement("div");
  page.innerHTML = renderToStaticMarkup(
    <AuthProvider autoCheckSession={false}>
      <TelaLogin serverHealth="online" />
    </AuthProvider>,
  );
  const cpf = page.querySelector<HTMLInputElement>("#login-cpf")!;
  expect(cpf.getAttribute("value")?.replace(/\D/g, "")).toBe("52998224725");
  expect(page.querySelector<HTMLInputElement>("#login-lembrar")!.hasAttribute("checked")).toBe(true);
});
