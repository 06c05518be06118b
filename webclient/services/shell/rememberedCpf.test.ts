// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { forgetRememberedCpf, readRememberedCpf, rememberCpf, REMEMBERED_CPF_KEY } from "./rememberedCpf";

beforeEach(() => localStorage.clear());

describe("remembered CPF", () => {
  it.each([
    ["not JSON", "{cpf"],
    ["a list", JSON.stringify(["529.982.247-25"])],
    ["10 digits", JSON.stringify({ cpf: "529.982.247-2", lembrar: true })],
    ["a number", JSON.stringify({ cpf: 52998224725 })],
    ["lembrar not a truth value", JSON.stringify({ cpf: "529.982.247-25", lembrar: "sim" })],
    ["null", "null"],
  ])("removes an entry that is %s", (_what, text) => {
    localStorage.setItem(REMEMBERED_CPF_KEY, text);
    expect(readRememberedCpf()).toBeNull();
    expect(localStorage.getItem(REMEMBERED_CPF_KEY)).toBeNull();
  });

  it("reads an entry without lembrar as checked and writes it back normalised", () => {
    localStorage.setItem(REMEMBERED_CPF_KEY, JSON.stringify({ cpf: "52998224725", extra: 1 }));
    expect(readRememberedCpf()).toEqual({ cpf: "52998224725", lembrar: true });
    expect(JSON.parse(localStorage.getItem(REMEMBERED_CPF_KEY)!)).toEqual({ cpf: "52998224725", lembrar: true });
  });

  it("keeps lembrar false as stored, remembers and forgets", () => {
    localStorage.setItem(REMEMBERED_CPF_KEY, JSON.stringify({ cpf: "529.982.247-25", lembrar: false }));
    expect(readRememberedCpf()).toEqual({ cpf: "529.982.247-25", lembrar: false });
    rememberCpf("111.444.777-35");
    expect(readRememberedCpf()).toEqual({ cpf: "111.444.777-35", lembrar: true });
    forgetRememberedCpf();
    expect(readRememberedCpf()).toBeNull();
  });

  it("stays silent when the storage fails", () => {
    const original = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new Error("quota");
    };
    try {
      localStorage.getItem(REMEMBERED_CPF_KEY);
      expect(() => rememberCpf("529.982.247-25")).not.toThrow();
    } finally {
      Storage.prototype.setItem = original;
    }
  });
});
