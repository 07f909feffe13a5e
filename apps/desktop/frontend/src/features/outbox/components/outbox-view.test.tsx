// @vitest-environment happy-dom
import { QueryClientProvider } from "@tanstack/react-query";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { bindEngine } from "@/features/actions";
import { ActionEngine } from "@/features/actions/lib/engine";
import { PlaceRegistry } from "@/features/actions/lib/place";
import { ServerRows } from "@/features/actions/lib/server-rows";
import { ToastStore } from "@/features/actions/lib/toast-store";
import { setShellForTesting } from "@/lib/bridge";
import { createQueryClient } from "@/lib/query-client";
import { queryKeys } from "@/lib/query-keys";
import { fakeShell } from "@/testing/fake-shell";
import { OutboxView } from "./outbox-view";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const start = Date.parse("2026-12-01T10:00:00Z");
let root: Root | null = null;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(start);
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  setShellForTesting(null);
  vi.useRealTimers();
});

type Answer = (method: string, args: unknown[]) => unknown;

async function mount(answer: Answer) {
  const fake = fakeShell(answer);
  setShellForTesting(fake.shell);
  const client = createQueryClient();
  client.setQueryData(queryKeys.sidebar, { all_inboxes_unread: 0, accounts: [] });
  const container = document.createElement("div");
  document.body.append(container);
  await act(async () => {
    root = createRoot(container);
    root.render(
      <QueryClientProvider client={client}>
        <OutboxView />
      </QueryClientProvider>,
    );
  });
  await act(() => vi.advanceTimersByTimeAsync(0));
  return Object.assign(fake, { client });
}

const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const text = () => document.body.textContent ?? "";
const listed = (fake: { calls: { method: string }[] }, method: string) => fake.calls.filter((c) => c.method === method).length;
const item = (over: Record<string, unknown>) => ({
  account_id: "a1",
  draft_id: "d1",
  subject: "Quarterly numbers",
  recipients: "Bo <bo@example.test>",
  failed: false,
  last_error: "",
  send_at: "",
  ...over,
});

it("counts down once a second, reads the list again half a second after the window, and empties", async () => {
  let list: unknown[] = [item({ send_at: "2026-12-01T10:00:03Z" }), item({ draft_id: "d2", subject: "", recipients: "" })];
  const fake = await mount((method) => (method === "Compose.ListOutbox" ? list : null));
  expect(text()).toContain("2 messages sending or waiting to retry");
  expect(text()).toContain("Sending in 3s");
  expect(text()).toContain("(no subject)");
  expect(text()).toContain("(no recipients)");
  await tick(1000);
  expect(text()).toContain("Sending in 2s");
  await tick(2000);
  expect(text()).not.toContain("Sending in");
  expect(listed(fake, "Compose.ListOutbox")).toBe(1);
  list = [item({ draft_id: "d2" })];
  await tick(500);
  await tick(10);
  expect(listed(fake, "Compose.ListOutbox")).toBe(2);
  expect(text()).toContain("1 message sending or waiting to retry");
  // Nothing left waiting: no more timers.
  await tick(60_000);
  expect(listed(fake, "Compose.ListOutbox")).toBe(2);
});

it("shows every second of a countdown that is out of step with the page when each tick comes late", async () => {
  await mount((method) => (method === "Compose.ListOutbox" ? [item({ send_at: "2026-12-01T10:00:03.010Z" })] : null));
  const badges: string[] = [];
  const read = () => {
    const badge = /Sending( in \d+s)?/.exec(text())?.[0];
    if (badge && badges.at(-1) !== badge) badges.push(badge);
  };
  read();
  new MutationObserver(read).observe(document.body, { subtree: true, childList: true, characterData: true });
  // A busy page runs each timer 30 ms after it was due.
  for (let i = 0; i < 6; i++) {
    vi.setSystemTime(Date.now() + 30);
    await act(() => vi.advanceTimersToNextTimerAsync());
  }
  expect(badges).toEqual(["Sending in 4s", "Sending in 3s", "Sending in 2s", "Sending in 1s", "Sending"]);
});

it("counts from the true time left when a message arrives in a list that has been idle", async () => {
  let list: unknown[] = [];
  const fake = await mount((method) => (method === "Compose.ListOutbox" ? list : null));
  // Every text the page commits, including one replaced within the same update.
  const shown: string[] = [];
  new MutationObserver(() => shown.push(text())).observe(document.body, { subtree: true, childList: true, characterData: true });
  await tick(3000);
  list = [item({ send_at: "2026-12-01T10:00:09Z" })];
  await act(() => fake.client.invalidateQueries({ queryKey: queryKeys.outbox }));
  await tick(0);
  expect(text()).toContain("Sending in 6s");
  expect(shown.filter((t) => /Sending in [7-9]s/.test(t))).toEqual([]);
});

it("retries a failed message: the row stays as it was when the retry fails, the list and sidebar are read again when it works", async () => {
  let retryFails = true;
  const fake = await mount((method) => {
    if (method === "Compose.ListOutbox") return [item({ failed: true, last_error: "554 5.7.1 relay denied" })];
    if (method === "Compose.RetrySend") return retryFails ? Promise.reject("database is locked") : null;
    return null;
  });
  expect(text()).toContain("Failed");
  expect(text()).toContain("554 5.7.1 relay denied");
  const retry = [...document.querySelectorAll("button")].find((b) => b.textContent === "Retry") as HTMLButtonElement;
  await act(async () => retry.click());
  await tick(0);
  expect(retry.disabled).toBe(false);
  expect(text()).not.toContain("database is locked");
  expect(listed(fake, "Compose.ListOutbox")).toBe(1);
  expect(fake.client.getQueryState(queryKeys.sidebar)?.isInvalidated).toBe(false);
  retryFails = false;
  await act(async () => retry.click());
  await tick(0);
  expect(fake.calls.filter((c) => c.method === "Compose.RetrySend").map((c) => c.args)).toEqual([["d1"], ["d1"]]);
  expect(listed(fake, "Compose.ListOutbox")).toBe(2);
  expect(fake.client.getQueryState(queryKeys.sidebar)?.isInvalidated).toBe(true);
});

it("shows an empty outbox when the list cannot be read", async () => {
  const fake = await mount((method) => (method === "Compose.ListOutbox" ? Promise.reject("no store") : null));
  await tick(5000);
  expect(listed(fake, "Compose.ListOutbox")).toBe(2);
  expect(text()).toContain("0 messages sending or waiting to retry");
  expect(text()).toContain("Nothing in the outbox");
});

it("offers Undo while the stack holds the send, and drops it when the entry expires", async () => {
  const fake = await mount((method) => (method === "Compose.ListOutbox" ? [item({ send_at: "2026-12-01T10:00:06Z" }), item({ draft_id: "d2", subject: "Other" })] : null));
  const timers: { at: number; fn: () => void }[] = [];
  let t = 0;
  const clock = {
    now: () => t,
    after: (ms: number, fn: () => void) => (timers.push({ at: t + ms, fn }), () => undefined),
    afterPaint: (fn: () => void) => fn(),
  };
  const undoSend = vi.fn(async () => ({ undone: false }));
  const engine = new ActionEngine({
    client: fake.client,
    calls: { undoSend } as never,
    clock,
    places: new PlaceRegistry(),
    serverRows: new ServerRows(),
    toasts: new ToastStore(clock),
    log: () => undefined,
    openDraft: () => undefined,
  });
  // Bound after the view subscribed, as the root layout does.
  const unbind = bindEngine(engine);
  const undoButtons = () => [...document.querySelectorAll("button")].filter((b) => b.textContent === "Undo");
  expect(undoButtons()).toHaveLength(0);
  act(() => engine.pushSendUndo({ draftId: "d1", token: "d1", name: "Send", message: "Message sent" }));
  expect(undoButtons()).toHaveLength(1);
  expect(undoButtons()[0]?.closest("li")?.textContent).toContain("Quarterly numbers");
  act(() => {
    t = 5000;
    for (const timer of timers.filter((x) => x.at <= t)) timer.fn();
  });
  expect(undoButtons()).toHaveLength(0);
  expect(text()).toContain("Sending in 6s");
  act(() => engine.pushSendUndo({ draftId: "d1", token: "d1", name: "Send", message: "Message sent" }));
  await act(async () => undoButtons()[0]!.click());
  expect(undoSend).toHaveBeenCalledWith("d1");
  expect(undoButtons()).toHaveLength(0);
  act(() => unbind());
});
