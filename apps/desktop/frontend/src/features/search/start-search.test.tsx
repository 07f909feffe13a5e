// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, expect, it } from "vitest";
import type { ThreadListItem } from "@/lib/list-types";
import { listRow } from "@/testing/fixtures";
import { mountApp, unmountApp } from "@/testing/mount-app";

afterEach(() => unmountApp());

const row = (id: string, at: string): ThreadListItem =>
  listRow(id, { subject: `About ${id}`, last_message_at: at, cursor: `["s","fts","${at}","${id}"]` });

function typeInto(input: HTMLInputElement, text: string) {
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  setValue.call(input, text);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

it("asks for the first window as Enter is pressed, and for the count only once the window is in", async () => {
  let answerWindow: (rows: ThreadListItem[]) => void = () => undefined;
  const addressAtCall: unknown[] = [];
  let router: { state: { location: { search: unknown } } } | null = null;
  const app = await mountApp("/inbox", {
    answer: (method) => {
      if (method === "DesktopSearch.Local") {
        addressAtCall.push((router?.state.location.search as { q?: string }).q);
        return new Promise<ThreadListItem[]>((resolve) => (answerWindow = resolve));
      }
      if (method === "DesktopSearch.LocalCount") return 2;
      if (method === "DesktopSearch.ServerEnabled") return false;
      return null;
    },
  });
  router = app.router;
  const calls = (method: string) => app.calls.filter((c) => c.method === method).length;
  const settle = () => act(() => new Promise((r) => setTimeout(r, 20)));

  const input = app.container.querySelector<HTMLInputElement>('[aria-label="Search conversations"]')!;
  await act(async () => {
    input.focus();
    typeInto(input, "budget");
  });
  await act(async () => {
    input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
  });
  await settle();
  // Asked before the address showed the search, and only once: the
  // results screen took the window already on its way.
  expect(addressAtCall).toEqual([undefined]);
  expect(app.router.state.location.search).toMatchObject({ q: "budget" });
  expect(calls("DesktopSearch.LocalCount")).toBe(0);

  await act(async () => answerWindow([row("t1", "2026-03-02T10:00:00Z"), row("t2", "2026-03-01T10:00:00Z")]));
  await settle();
  expect(app.container.querySelector('[aria-label="Search results"]')).not.toBeNull();
  expect(calls("DesktopSearch.Local")).toBe(1);
  expect(calls("DesktopSearch.LocalCount")).toBe(1);
});
