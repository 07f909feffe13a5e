import { QueryClient, QueryObserver } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { SidebarData, ThreadListKey } from "@/lib/types";
import type { Clock } from "./clock";
import { ActionEngine, type ActionCalls } from "./engine";
import { PlaceRegistry } from "./place";
import { ServerRows } from "./server-rows";
import type { SettleTiming } from "./settle";
import { ToastStore } from "./toast-store";

function fakeClock(): Clock & { advance(ms: number): void } {
  let t = 1_000_000;
  const timers: { at: number; fn: () => void; live: boolean }[] = [];
  return {
    now: () => t,
    after(ms, fn) {
      const timer = { at: t + ms, fn, live: true };
      timers.push(timer);
      return () => {
        timer.live = false;
      };
    },
    afterPaint: (fn) => fn(),
    advance(ms) {
      t += ms;
      for (const timer of timers.filter((x) => x.live && x.at <= t).sort((a, b) => a.at - b.at)) {
        timer.live = false;
        timer.fn();
      }
    },
  };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const inbox: ThreadListKey = { folder_id: "", all_inboxes: true, unread_only: false };
const row = (id: string, unread = false) => ({ id, account_id: "a1", unread });

const sidebar: SidebarData = {
  all_inboxes_unread: 3,
  accounts: [
    {
      account: { id: "a1", email: "me@example.org" } as SidebarData["accounts"][0]["account"],
      folders: [
        { id: "in", role: "inbox", name: "Inbox", unread_count: 3 },
        { id: "ar", role: "archive", name: "Archive", unread_count: 0 },
        { id: "tr", role: "trash", name: "Trash", unread_count: 1 },
        { id: "pr", role: "custom", name: "Projects", unread_count: 0 },
        { id: "dr", role: "drafts", name: "Drafts", unread_count: 0 },
      ] as SidebarData["accounts"][0]["folders"],
    },
  ],
};

function setup(settleTiming: SettleTiming = { quietMs: 0, longestMs: 0 }) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: Infinity } } });
  const clock = fakeClock();
  const toasts = new ToastStore(clock);
  const places = new PlaceRegistry((fn) => fn());
  const serverRows = new ServerRows();
  // The program's view of the inbox, read by every fetch of the list.
  let server = [row("t1"), row("t2"), row("t3")];
  let listCall = deferred<unknown>();
  let holdList = false;
  let listFetches = 0;
  const calls = {
    archive: vi.fn(async () => "ob_1"),
    trash: vi.fn(async () => "ob_2"),
    move: vi.fn(async () => "ob_3"),
    snooze: vi.fn(async () => "ob_4"),
    unsnooze: vi.fn(async () => "ob_5"),
    markRead: vi.fn(async () => undefined),
    markUnread: vi.fn(async () => "ob_6"),
    markAllRead: vi.fn(async () => undefined),
    undo: vi.fn(async (_token: string) => true),
    undoSend: vi.fn(async (_token: string): Promise<{ undone: boolean; draft?: { id?: string } | null }> => ({ undone: true, draft: { id: "d1" } })),
    takeLocal: vi.fn(async (_input: { account_id: string; provider_thread_id: string }): Promise<{ thread_id: string }> => ({ thread_id: "t9" })),
    takeLocalAndAct: vi.fn(async () => "ra_1"),
    awaitAction: vi.fn(async () => ({ thread_id: "t9", undone: false })),
    logMove: vi.fn(async () => undefined),
    discardDraftMessage: vi.fn(async (_threadId: string, _messageId: string) => undefined),
  } satisfies ActionCalls;
  const lines: string[] = [];
  const engine = new ActionEngine({
    client,
    calls,
    clock,
    places,
    serverRows,
    toasts,
    log: (l) => lines.push(l),
    openDraft: vi.fn(),
    settleTiming,
  });
  client.setQueryData(["sidebar"], sidebar);
  const observer = new QueryObserver(client, {
    queryKey: ["threads", inbox],
    queryFn: async () => {
      listFetches++;
      const snapshot = server;
      if (holdList) await listCall.promise;
      return snapshot;
    },
  });
  const off = observer.subscribe(() => undefined);
  const ids = () => ((client.getQueryData(["threads", inbox]) as { id: string }[] | undefined) ?? []).map((r) => r.id);
  return {
    client,
    clock,
    toasts,
    places,
    serverRows,
    calls,
    engine,
    lines,
    ids,
    setServer: (rows: ReturnType<typeof row>[]) => (server = rows),
    listFetches: () => listFetches,
    // The next list fetch reads the program now but answers only on release.
    hold: () => {
      holdList = true;
      listCall = deferred<unknown>();
      return () => {
        holdList = false;
        listCall.resolve(undefined);
      };
    },
    cleanup: () => {
      off();
      engine.dispose();
      client.clear();
    },
  };
}

const target = (threadId: string, viewedFolderId = "") => ({ threadId, accountId: "a1", viewedFolderId });

let current: ReturnType<typeof setup> | undefined;
afterEach(() => current?.cleanup());

async function ready(settleTiming?: SettleTiming) {
  const s = (current = setup(settleTiming));
  await vi.waitFor(() => expect(s.ids()).toEqual(["t1", "t2", "t3"]));
  return s;
}

describe("optimistic removal", () => {
  it("keeps an archived row away from a refetch that read the list before the archive", async () => {
    const s = await ready();
    const call = deferred<string>();
    s.calls.archive.mockReturnValueOnce(call.promise);
    // A sync's refetch reads the list while it still holds t2...
    const release = s.hold();
    const refetch = s.client.refetchQueries({ queryKey: ["threads"] });
    const archived = s.engine.run({ kind: "archive" }, target("t2"));
    expect(s.ids()).toEqual(["t1", "t3"]);
    // ...and lands after the row left: it stays gone.
    release();
    await refetch;
    expect(s.ids()).toEqual(["t1", "t3"]);
    // Rows a growing list appends are edited too.
    s.client.setQueryData(["threads", inbox], [...(s.client.getQueryData(["threads", inbox]) as object[]), row("t2")]);
    expect(s.ids()).toEqual(["t1", "t3"]);
    s.setServer([row("t1"), row("t3")]);
    call.resolve("ob_1");
    await archived;
    expect(s.engine.edits.size).toBe(0);
    expect(s.ids()).toEqual(["t1", "t3"]);
    expect(s.toasts.get()?.message).toBe("Archived");
    expect(s.lines).toContain("move-race: move archive thread=t2 edit=#1 viewed=");
    expect(s.lines).toContain("move-race: edit #1 release deleted=true, 0 pending");
  });

  it("brings a row back when the archive fails, without an undo entry or toast", async () => {
    const s = await ready();
    const err = vi.spyOn(console, "error").mockImplementation(() => undefined);
    s.calls.archive.mockRejectedValueOnce("database is locked");
    await s.engine.run({ kind: "archive" }, target("t2"));
    expect(s.ids()).toEqual(["t1", "t2", "t3"]);
    expect(s.engine.stacks.undoEntries()).toHaveLength(0);
    expect(s.toasts.get()).toBeNull();
    expect(err).toHaveBeenCalledWith("Move failed", "database is locked");
    expect(s.calls.logMove).toHaveBeenCalledWith("failed", "archive", "t2");
    err.mockRestore();
  });

  it("selects the row below the open one, or above it when it was last", async () => {
    const s = await ready();
    let selected: string | null | undefined = "t3";
    s.places.set({ key: "all", ids: () => s.ids(), selected: () => selected ?? undefined, select: (id) => (selected = id) });
    await s.engine.run({ kind: "archive" }, target("t3"));
    expect(selected).toBe("t2");
    s.setServer([row("t1"), row("t2")]);
    await s.engine.run({ kind: "trash" }, target("t1"));
    expect(selected).toBe("t2");
  });
});

describe("settling a run of actions", () => {
  const timing = { quietMs: 1000, longestMs: 10_000 };
  // Every call answered and every step after it taken.
  const calm = () => new Promise((resolve) => setTimeout(resolve, 0));

  it("reads the lists once, after the actions have stopped for a moment", async () => {
    const s = await ready(timing);
    const before = s.listFetches();
    const settled = [s.engine.run({ kind: "archive" }, target("t1")), s.engine.run({ kind: "trash" }, target("t2"))];
    await calm();
    s.clock.advance(900);
    // A third action keeps the read waiting.
    const third = s.engine.run({ kind: "archive" }, target("t3"));
    await calm();
    s.clock.advance(900);
    expect(s.listFetches()).toBe(before);
    expect(s.engine.edits.size).toBe(3);
    expect(s.ids()).toEqual([]);
    s.setServer([]);
    s.clock.advance(100);
    await Promise.all([...settled, third]);
    expect(s.listFetches()).toBe(before + 1);
    expect(s.engine.edits.size).toBe(0);
    expect(s.ids()).toEqual([]);
    expect(s.lines.filter((l) => l.endsWith("refetch starts"))).toHaveLength(3);
  });

  it("reads the lists at the longest wait however busy the actions keep", async () => {
    const s = await ready(timing);
    const before = s.listFetches();
    const start = s.clock.now();
    const first = s.engine.run({ kind: "mark_unread" }, target("t1"));
    // An action every 900 ms, never a second of quiet.
    for (let i = 0; i < 20 && s.listFetches() === before; i++) {
      await calm();
      s.clock.advance(900);
      void s.engine.run({ kind: i % 2 ? "mark_unread" : "mark_read" }, target("t1"));
      await calm();
    }
    await first;
    expect(s.listFetches()).toBe(before + 1);
    expect(s.clock.now() - start).toBe(10_800);
  });

  it("leaves no settle waiting when the page goes away", async () => {
    const s = await ready(timing);
    const call = deferred<string>();
    s.calls.archive.mockReturnValueOnce(call.promise);
    const early = s.engine.run({ kind: "trash" }, target("t2"));
    const late = s.engine.run({ kind: "archive" }, target("t1"));
    await calm();
    s.engine.dispose();
    await early;
    call.resolve("ob_1");
    await late;
    expect(s.engine.edits.size).toBe(0);
  });
});

describe("running moves", () => {
  it("marks a move running until its call answers, however it ends", async () => {
    const s = await ready();
    const err = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const call = deferred<string>();
    s.calls.archive.mockReturnValueOnce(call.promise);
    const archived = s.engine.run({ kind: "archive" }, target("t2"));
    expect(s.engine.moves.get().get("t2")).toBe("archive");
    // Read-state changes are not moves.
    void s.engine.run({ kind: "mark_unread" }, target("t1"));
    expect(s.engine.moves.get().has("t1")).toBe(false);
    call.resolve("ob_1");
    await archived;
    expect(s.engine.moves.get().size).toBe(0);

    s.calls.trash.mockRejectedValueOnce("database is locked");
    const trashed = s.engine.run({ kind: "trash" }, target("t3"));
    expect(s.engine.moves.get().get("t3")).toBe("trash");
    await trashed;
    expect(s.engine.moves.get().size).toBe(0);
    err.mockRestore();
  });

  it("leaves a later move's mark alone when an earlier move of the thread ends", async () => {
    const s = await ready();
    const first = deferred<string>();
    const second = deferred<string>();
    s.calls.archive.mockReturnValueOnce(first.promise);
    s.calls.move.mockReturnValueOnce(second.promise);
    const a = s.engine.run({ kind: "archive" }, target("t2"));
    const b = s.engine.run({ kind: "move", folderId: "pr" }, target("t2"));
    first.resolve("ob_1");
    await a;
    expect(s.engine.moves.get().get("t2")).toBe("move");
    second.resolve("ob_3");
    await b;
    expect(s.engine.moves.get().size).toBe(0);
  });
});

describe("discarding a draft message", () => {
  const search = ["search", "local", { query: "plan" }];
  const drafts: ThreadListKey = { folder_id: "dr", all_inboxes: false, unread_only: false };
  const conversation = {
    thread: { id: "t2", message_count: 2 },
    messages: [{ message: { id: "m1" }, is_draft: false }, { message: { id: "m2" }, is_draft: true }],
  };

  it("takes a thread of one draft out of every list at once, keeps it out of an early refetch, and moves on", async () => {
    const s = await ready();
    let selected: string | null | undefined = "t2";
    s.places.set({ key: "all", ids: () => s.ids(), selected: () => selected ?? undefined, select: (id) => (selected = id) });
    s.client.setQueryData(search, [row("t2"), row("t3")]);
    s.client.setQueryData(["snoozed"], [row("t2")]);
    const call = deferred<undefined>();
    s.calls.discardDraftMessage.mockReturnValueOnce(call.promise);
    const release = s.hold();
    const refetch = s.client.refetchQueries({ queryKey: ["threads"] });
    const discarded = s.engine.discardDraft({ threadId: "t2", messageId: "m2", only: true, draftsLeft: false });
    expect(s.ids()).toEqual(["t1", "t3"]);
    expect(s.client.getQueryData(search)).toEqual([row("t3")]);
    expect(s.client.getQueryData(["snoozed"])).toEqual([]);
    expect(selected).toBe("t3");
    release();
    await refetch;
    expect(s.ids()).toEqual(["t1", "t3"]);
    s.setServer([row("t1"), row("t3")]);
    call.resolve(undefined);
    await discarded;
    expect(s.calls.discardDraftMessage).toHaveBeenCalledWith("t2", "m2");
    expect(s.engine.edits.size).toBe(0);
    expect(s.ids()).toEqual(["t1", "t3"]);
  });

  it.each([
    [false, []],
    [true, ["t2"]],
  ])("drops one draft of a longer conversation (other drafts left: %s)", async (draftsLeft, draftIds) => {
    const s = await ready();
    let selected: string | null | undefined = "t2";
    s.places.set({ key: "all", ids: () => s.ids(), selected: () => selected ?? undefined, select: (id) => (selected = id) });
    s.client.setQueryData(["thread", "t2"], conversation);
    s.client.setQueryData(["threads", drafts], [row("t2")]);
    const call = deferred<undefined>();
    s.calls.discardDraftMessage.mockReturnValueOnce(call.promise);
    const discarded = s.engine.discardDraft({ threadId: "t2", messageId: "m2", only: false, draftsLeft });
    const now = s.client.getQueryData(["thread", "t2"]) as typeof conversation;
    expect(now.messages.map((m) => m.message.id)).toEqual(["m1"]);
    expect(now.thread.message_count).toBe(1);
    expect(s.ids()).toEqual(["t1", "t2", "t3"]);
    expect((s.client.getQueryData(["threads", drafts]) as { id: string }[]).map((r) => r.id)).toEqual(draftIds);
    expect(selected).toBe("t2");
    call.resolve(undefined);
    await discarded;
  });

  it("lets the thread come back when the discard fails", async () => {
    const s = await ready();
    const err = vi.spyOn(console, "error").mockImplementation(() => undefined);
    s.calls.discardDraftMessage.mockRejectedValueOnce("database is locked");
    await s.engine.discardDraft({ threadId: "t2", messageId: "m2", only: true, draftsLeft: false });
    expect(s.ids()).toEqual(["t1", "t2", "t3"]);
    expect(s.engine.edits.size).toBe(0);
    expect(err).toHaveBeenCalledWith("Discard draft failed", "database is locked");
    expect(s.lines).toContain("Discard draft failed");
    err.mockRestore();
  });
});

describe("undo and redo", () => {
  it("undoes newest first, then redoes with the original arguments", async () => {
    const s = await ready();
    s.calls.archive.mockResolvedValueOnce("ob_a").mockResolvedValueOnce("ob_b").mockResolvedValueOnce("ob_c");
    await s.engine.run({ kind: "archive" }, target("t1", "in"));
    await s.engine.run({ kind: "archive" }, target("t2", "in"));
    await s.engine.undo();
    await s.engine.undo();
    expect(s.calls.undo.mock.calls.map((c) => c[0])).toEqual(["ob_b", "ob_a"]);
    expect(s.toasts.get()?.message).toBe("Archive undone");
    expect(s.engine.stacks.getNames()).toEqual({ undo: undefined, redo: "Archive" });
    await s.engine.redo();
    expect(s.calls.archive).toHaveBeenLastCalledWith("t1", "in");
    expect(s.toasts.get()?.message).toBe("Archived");
    // The redo's entry kept the other one on the redo stack.
    expect(s.engine.stacks.getNames()).toEqual({ undo: "Archive", redo: "Archive" });
  });

  it("puts an undone row back where it was before the lists are read again", async () => {
    const s = await ready();
    s.setServer([row("t1"), row("t3")]);
    await s.engine.run({ kind: "archive" }, target("t2"));
    expect(s.ids()).toEqual(["t1", "t3"]);
    s.setServer([row("t1"), row("t2"), row("t3")]);
    const release = s.hold();
    await s.engine.undo();
    expect(s.ids()).toEqual(["t1", "t2", "t3"]);
    release();
  });

  it("undoes an archive whose token has not come yet, not the action before it", async () => {
    const s = await ready();
    await s.engine.run({ kind: "archive" }, target("t1"));
    const call = deferred<string>();
    s.calls.archive.mockReturnValueOnce(call.promise);
    const archived = s.engine.run({ kind: "archive" }, target("t2"));
    expect(s.ids()).toEqual(["t3"]);
    const undone = s.engine.undo();
    // The row is back at once; the undo waits for the token.
    expect(s.ids()).toEqual(["t2", "t3"]);
    expect(s.calls.undo).not.toHaveBeenCalled();
    call.resolve("ob_late");
    await archived;
    await undone;
    expect(s.calls.undo.mock.calls.map((c) => c[0])).toEqual(["ob_late"]);
    expect(s.toasts.get()?.message).toBe("Archive undone");
    expect(s.engine.stacks.undoEntries().map((e) => e.token)).toEqual(["ob_1"]);
    expect(s.engine.stacks.redoEntries().map((e) => e.token)).toEqual(["ob_late"]);
    expect(s.engine.edits.size).toBe(0);
    // The archive's own entry never came back once its token did.
    s.clock.advance(5000);
    await s.engine.undo();
    expect(s.calls.undo).toHaveBeenCalledTimes(1);
  });

  it("undoes nothing when the action the undo waited for fails", async () => {
    const s = await ready();
    const err = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const call = deferred<string>();
    s.calls.archive.mockReturnValueOnce(call.promise);
    const archived = s.engine.run({ kind: "archive" }, target("t2"));
    const undone = s.engine.undo();
    call.reject("database is locked");
    await archived;
    await undone;
    expect(s.calls.undo).not.toHaveBeenCalled();
    expect(s.ids()).toEqual(["t1", "t2", "t3"]);
    expect(s.engine.stacks.undoEntries()).toHaveLength(0);
    expect(s.engine.stacks.redoEntries()).toHaveLength(0);
    expect(s.toasts.get()).toBeNull();
    err.mockRestore();
  });

  it("lets an entry expire after five seconds, toast included", async () => {
    const s = await ready();
    await s.engine.run({ kind: "archive" }, target("t1"));
    s.clock.advance(4999);
    expect(s.toasts.get()?.undo).toBeDefined();
    s.clock.advance(1);
    expect(s.toasts.get()).toBeNull();
    await s.engine.undo();
    expect(s.calls.undo).not.toHaveBeenCalled();
  });

  it("drops a thread's entry when another action on it starts", async () => {
    const s = await ready();
    await s.engine.run({ kind: "archive" }, target("t1"));
    await s.engine.run({ kind: "snooze", wakeAt: "2030-01-02T08:00:00.000Z" }, target("t1"));
    expect(s.engine.stacks.undoEntries().map((e) => e.action.kind)).toEqual(["snooze"]);
    await s.engine.undo();
    expect(s.calls.undo).toHaveBeenCalledWith("ob_4");
  });

  it("gives mark unread an entry without a toast, and its undo none either", async () => {
    const s = await ready();
    await s.engine.run({ kind: "mark_unread" }, target("t1"));
    expect(s.engine.stacks.getNames().undo).toBe("Mark Unread");
    expect(s.toasts.get()).toBeNull();
    await s.engine.undo();
    expect(s.toasts.get()).toBeNull();
  });

  it.each([
    ["a failure", () => Promise.reject("boom"), "Could not undo"],
    ["too late", async () => false, "Too late to undo"],
  ])("reports %s", async (_, answer, message) => {
    const s = await ready();
    const err = vi.spyOn(console, "error").mockImplementation(() => undefined);
    s.calls.undo.mockImplementationOnce(answer);
    await s.engine.run({ kind: "archive" }, target("t1"));
    await s.engine.undo();
    expect(s.toasts.get()?.message).toBe(message);
    expect(s.ids()).not.toContain("t1");
    expect(s.engine.stacks.getNames().redo).toBeUndefined();
    s.clock.advance(2000);
    expect(s.toasts.get()).toBeNull();
    err.mockRestore();
  });

  it("undoes a given send and reopens its draft", async () => {
    const s = await ready();
    s.engine.pushSendUndo({ draftId: "d1", token: "d1", name: "Send", message: "Sending..." });
    s.engine.pushSendUndo({ draftId: "d2", token: "d2", name: "Send", message: "Sending..." });
    await s.engine.undoSend("d1");
    expect(s.calls.undoSend).toHaveBeenCalledWith("d1");
    expect(s.toasts.get()?.message).toBe("Sending undone");
    expect(s.engine.stacks.undoEntries().map((e) => e.token)).toEqual(["d2"]);
    s.calls.undoSend.mockResolvedValueOnce({ undone: false, draft: null });
    await s.engine.undo();
    expect(s.toasts.get()?.message).toBe("Too late to undo, the message is sent");
  });
});

describe("server-search rows", () => {
  afterEach(() => vi.restoreAllMocks());
  const remote = () => {
    const s = current!;
    s.serverRows.remember("r_1", { accountId: "a1", providerThreadId: "p1", unread: true });
  };

  it("hides the row, binds it to the local thread and moves its undo entry there", async () => {
    const s = await ready();
    remote();
    const waiting = deferred<{ thread_id: string; undone: boolean }>();
    s.calls.awaitAction.mockReturnValueOnce(waiting.promise);
    const run = s.engine.run({ kind: "archive" }, target("r_1"));
    await vi.waitFor(() => expect(s.engine.stacks.undoEntries()).toHaveLength(1));
    expect(s.serverRows.get().acted.has("r_1")).toBe(true);
    expect(s.calls.takeLocalAndAct).toHaveBeenCalledWith({
      account_id: "a1",
      provider_thread_id: "p1",
      action: "archive",
      viewed_folder_id: "",
      folder_id: "",
      wake_at: "",
    });
    waiting.resolve({ thread_id: "t9", undone: false });
    await run;
    expect(s.serverRows.get().taken.get("r_1")).toBe("t9");
    expect(s.engine.stacks.undoEntries()[0]?.action).toMatchObject({ threadId: "t9" });
  });

  it.each([
    ["remote_gone", "This conversation is no longer on the server", true],
    ["remote_unavailable", "Couldn't reach me@example.org", false],
  ])("on %s", async (failure, message, gone) => {
    const s = await ready();
    remote();
    s.calls.awaitAction.mockRejectedValueOnce(failure);
    await s.engine.run({ kind: "trash" }, target("r_1"));
    expect(s.toasts.get()?.message).toBe(message);
    expect(s.serverRows.get().gone.has("r_1")).toBe(gone);
    expect(s.serverRows.get().acted.has("r_1")).toBe(false);
    expect(s.engine.stacks.undoEntries()).toHaveLength(0);
    s.clock.advance(4000);
    expect(s.toasts.get()).toBeNull();
  });

  it("takes a row local with one call however many ask at once, and not again once taken", async () => {
    const s = await ready();
    remote();
    const answer = deferred<{ thread_id: string }>();
    s.calls.takeLocal.mockReturnValueOnce(answer.promise);
    const opening = s.engine.openServerRow("r_1");
    const replying = s.engine.takeServerRow("r_1");
    answer.resolve({ thread_id: "t9" });
    expect(await Promise.all([opening, replying])).toEqual(["t9", "t9"]);
    expect(await s.engine.openServerRow("r_1")).toBe("t9");
    expect(s.calls.takeLocal).toHaveBeenCalledTimes(1);
    expect(s.calls.takeLocal).toHaveBeenCalledWith({ account_id: "a1", provider_thread_id: "p1" });
    expect(s.serverRows.get().taken.get("r_1")).toBe("t9");
  });

  // Opening shows a failure other than gone in the pane ("unavailable");
  // replying, forwarding and printing show it in a toast.
  it.each([
    ["open", "remote_gone", "This conversation is no longer on the server", true, false],
    ["open", "remote_unavailable", null, false, true],
    ["open", { thread_id: "r_1" }, null, false, true],
    ["act", "remote_gone", "This conversation is no longer on the server", true, false],
    ["act", new Error("network down"), "Couldn't reach me@example.org", false, false],
    ["act", { thread_id: 42 }, "Couldn't reach me@example.org", false, false],
  ])("%s failing with %o", async (purpose, failure, message, gone, unavailable) => {
    const s = await ready();
    remote();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    if (typeof failure === "object" && failure !== null && "thread_id" in failure) {
      s.calls.takeLocal.mockResolvedValueOnce(failure as unknown as { thread_id: string });
    } else s.calls.takeLocal.mockRejectedValueOnce(failure);
    const got = await (purpose === "open" ? s.engine.openServerRow("r_1") : s.engine.takeServerRow("r_1"));
    expect(got).toBeUndefined();
    expect(s.toasts.get()?.message ?? null).toBe(message);
    expect(s.serverRows.get().gone.has("r_1")).toBe(gone);
    expect(s.serverRows.get().unavailable.has("r_1")).toBe(unavailable);
    expect(s.serverRows.get().taken.has("r_1")).toBe(false);
    s.clock.advance(4000);
    expect(s.toasts.get()).toBeNull();
  });

  it("moves the selection on from an open row gone from the server, and opens an unavailable one again", async () => {
    const s = await ready();
    remote();
    s.serverRows.remember("r_2", { accountId: "a1", providerThreadId: "p2", unread: false });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    let selected: string | null = "r_1";
    s.places.set({ key: "search", ids: () => ["t1", "r_1", "r_2"], selected: () => selected ?? undefined, select: (id) => (selected = id) });
    s.calls.takeLocal.mockRejectedValueOnce("remote_gone");
    await s.engine.openServerRow("r_1");
    expect(selected).toBe("r_2");

    s.calls.takeLocal.mockRejectedValueOnce("remote_unavailable");
    await s.engine.openServerRow("r_2");
    expect(selected).toBe("r_2");
    expect(s.serverRows.get().unavailable.has("r_2")).toBe(true);
    const answer = deferred<{ thread_id: string }>();
    s.calls.takeLocal.mockReturnValueOnce(answer.promise);
    const retry = s.engine.openServerRow("r_2");
    expect(s.serverRows.get().unavailable.has("r_2")).toBe(false);
    answer.resolve({ thread_id: "t8" });
    expect(await retry).toBe("t8");
    expect(s.calls.takeLocal).toHaveBeenLastCalledWith({ account_id: "a1", provider_thread_id: "p2" });
  });

  it("restores a read override when the action fails, and keeps quiet after an undo", async () => {
    const s = await ready();
    remote();
    const waiting = deferred<{ thread_id: string; undone: boolean }>();
    s.calls.awaitAction.mockReturnValueOnce(waiting.promise);
    const run = s.engine.run({ kind: "mark_unread" }, target("r_1"));
    await vi.waitFor(() => expect(s.engine.stacks.undoEntries()).toHaveLength(1));
    expect(s.serverRows.get().unread.get("r_1")).toBe(true);
    await s.engine.undo();
    waiting.reject("remote_unavailable");
    await run;
    expect(s.toasts.get()).toBeNull();
    expect(s.serverRows.get().unread.has("r_1")).toBe(false);
  });
});
