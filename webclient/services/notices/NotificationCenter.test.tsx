// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { NotificationList } from "../../screens/shell/NotificationList";
import {
  clearAllNotices,
  clearNoticeScope,
  dismissNotice,
  getNotices,
  postNotice,
  resetNoticesForTests,
  subscribeNotices,
  supervisionNoticeIds,
  useErrorNotice,
} from "./NotificationCenter";

beforeEach(() => resetNoticesForTests());
afterEach(() => cleanup());

const ids = () => getNotices().map((n) => n.id);

describe("notification centre", () => {
  it("keeps the eight most recent in order, ignores a listed id and tells subscribers of each change", () => {
    const heard = vi.fn();
    subscribeNotices(heard);
    for (let i = 1; i <= 8; i++) postNotice({ id: `a${i}`, mensagem: `m${i}` });
    expect(heard).toHaveBeenCalledTimes(8);
    postNotice({ id: "a3", mensagem: "outra" });
    expect(heard).toHaveBeenCalledTimes(8);
    expect(getNotices().find((n) => n.id === "a3")?.mensagem).toBe("m3");
    postNotice({ id: "a9", mensagem: "m9" });
    expect(ids()).toEqual(["a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"]);
    // a dropped id may come back as a new notice
    postNotice({ id: "a1", mensagem: "m1" });
    expect(ids()[7]).toBe("a1");
    dismissNotice("a5");
    expect(ids()).not.toContain("a5");
  });

  it("lists and clears supervision notices by scope", () => {
    postNotice({ id: "supervisao:10", mensagem: "x", tipo: "supervisao", escopo: "s1" });
    postNotice({ id: "supervisao:11", mensagem: "y", tipo: "supervisao", escopo: "s2" });
    postNotice({ id: "erro:painel:1", mensagem: "z", tipo: "erro", escopo: "s1" });
    expect(supervisionNoticeIds("s1")).toEqual(["10"]);
    clearNoticeScope("s1");
    expect(ids()).toEqual(["supervisao:11"]);
    clearAllNotices();
    expect(ids()).toEqual([]);
  });

  it("useErrorNotice posts a text once, again after an empty message, with a page-wide growing counter", () => {
    const { rerender } = renderHook(({ key, msg }) => useErrorNotice(key, msg), {
      initialProps: { key: "login", msg: "Falhou" as string | null },
    });
    rerender({ key: "login", msg: "Falhou" });
    expect(getNotices()).toHaveLength(1);
    const first = getNotices()[0];
    expect(first).toMatchObject({ mensagem: "Falhou", tipo: "erro" });
    expect(first.id).toMatch(/^erro:login:\d+$/);
    rerender({ key: "login", msg: null });
    rerender({ key: "login", msg: "Falhou" });
    expect(getNotices()).toHaveLength(2);
    const n = (id: string) => Number(id.split(":")[2]);
    expect(n(getNotices()[1].id)).toBeGreaterThan(n(first.id));
    // another screen's hook shares the counter
    renderHook(() => useErrorNotice("banco", "Sem banco"));
    expect(n(getNotices()[2].id)).toBeGreaterThan(n(getNotices()[1].id));
  });

  it("shows the landmark with alert and status roles, the action and the close button", () => {
    const acao = vi.fn();
    render(<NotificationList />);
    act(() => {
      postNotice({ id: "e", mensagem: "Erro grave", tipo: "erro" });
      postNotice({ id: "s", mensagem: "Tudo certo" });
      postNotice({ id: "v", mensagem: "Alerta", tipo: "supervisao", acao });
    });
    const region = screen.getByRole("region", { name: "Notificações" });
    expect(region.className).toMatch(/fixed/);
    expect(screen.getByRole("alert").className).toContain("notificacao-erro");
    const statuses = screen.getAllByRole("status");
    expect(statuses.map((s) => s.className.match(/notificacao-(\w+)/)?.[1])).toEqual(["sucesso", "supervisao"]);
    for (const el of [screen.getByRole("alert"), ...statuses]) expect(el.classList.contains("notificacao")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Abrir contexto" }));
    expect(acao).toHaveBeenCalledTimes(1);
    expect(screen.getAllByRole("button", { name: "Abrir contexto" })).toHaveLength(1);
    act(() => fireEvent.click(screen.getAllByRole("button", { name: "Fechar notificação" })[0]));
    expect(ids()).toEqual(["s", "v"]);
  });
});
