import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeShell } from "@/testing/fake-shell";
import { setShellForTesting } from "./bridge";
import { copyText } from "./clipboard";

afterEach(() => {
  setShellForTesting(null);
  vi.unstubAllGlobals();
});

function shellAnswering(outcome: () => Promise<boolean>) {
  const { shell } = fakeShell();
  shell.clipboardSetText = outcome;
  setShellForTesting(shell);
}

describe("copyText", () => {
  it.each([
    ["the program copies", () => Promise.resolve(true), "ok", true],
    ["the program refuses, the web clipboard copies", () => Promise.resolve(false), "ok", true],
    ["the program fails, the web clipboard copies", () => Promise.reject(new Error("x")), "ok", true],
    ["both fail", () => Promise.reject(new Error("x")), "fails", false],
    ["no web clipboard at all", () => Promise.resolve(false), "missing", false],
  ] as const)("%s", async (_, program, web, expected) => {
    shellAnswering(program);
    const writeText = vi.fn(() => (web === "ok" ? Promise.resolve() : Promise.reject(new Error("denied"))));
    vi.stubGlobal("navigator", web === "missing" ? {} : { clipboard: { writeText } });
    await expect(copyText("hello")).resolves.toBe(expected);
  });
});
