import { describe, expect, it } from "vitest";
import type { RemotePage, SearchInput } from "@/lib/list-types";
import { SearchSession, cutoffTime, pageGiveUpMs, type SessionDeps } from "./session";

const request: SearchInput = { query: "q", folder_id: "", all_inboxes: false, unread_only: false, field: "", person: "" };

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function harness() {
  const timers: { at: number; fn: () => void; live: boolean }[] = [];
  let now = 0;
  const pages: { account: string; answer: ReturnType<typeof deferred<RemotePage>> }[] = [];
  const ended: string[] = [];
  const logs: string[] = [];
  const deps: SessionDeps = {
    cutoff: async () => ({ state: "since", since: "2026-01-01T00:00:00Z" }),
    page: (input) => {
      const answer = deferred<RemotePage>();
      pages.push({ account: input.account_id, answer });
      return answer.promise;
    },
    endSearch: async (id) => void ended.push(id),
    log: (l) => void logs.push(l),
    after: (ms, fn) => {
      const t = { at: now + ms, fn, live: true };
      timers.push(t);
      return () => void (t.live = false);
    },
    newId: () => "sid",
  };
  const advance = (ms: number) => {
    now += ms;
    for (const t of timers) {
      if (!t.live || t.at > now) continue;
      t.live = false;
      t.fn();
    }
  };
  const flush = () => new Promise((r) => setTimeout(r, 0));
  return { deps, pages, ended, logs, advance, flush };
}

describe("server search session", () => {
  it("gives a silent server up after 15 s while the other answers, drops its late answer, and retries after it", async () => {
    const h = harness();
    const session = new SearchSession(h.deps, request, [{ id: "a", email: "a@x" }, { id: "b", email: "b@x" }], () => undefined);
    session.start();
    await h.flush();
    expect(h.pages.map((p) => p.account)).toEqual(["a", "b"]);
    expect(session.streams[0]!.cutoff).toBe(Date.parse("2026-01-01T00:00:00Z"));

    h.pages[1]!.answer.resolve({ rows: [], done: true, capped_at: "" });
    await h.flush();
    h.advance(pageGiveUpMs - 1);
    expect(session.streams.map((s) => s.status)).toEqual(["loading", "done"]);
    h.advance(1);
    expect(session.streams.map((s) => s.status)).toEqual(["failed", "done"]);

    // The retry waits for the given-up call to end before asking again.
    session.loadNext("a");
    await h.flush();
    expect(h.pages).toHaveLength(2);
    h.pages[0]!.answer.resolve({ rows: [{ id: "r_late" } as never], done: false, capped_at: "" });
    await h.flush();
    expect(h.pages).toHaveLength(3);
    expect(session.streams[0]!.rows).toEqual([]);
    h.pages[2]!.answer.resolve({ rows: [], done: false, capped_at: "2020-03-01T00:00:00Z" });
    await h.flush();
    expect(session.streams[0]!.status).toBe("capped");

    session.end();
    session.end();
    expect(h.ended).toEqual(["sid"]);
  });

  it("marks a failed page and ignores answers after the end", async () => {
    const h = harness();
    const session = new SearchSession(h.deps, request, [{ id: "a", email: "a@x" }], () => undefined);
    session.start();
    await h.flush();
    h.pages[0]!.answer.reject("remote_unavailable");
    await h.flush();
    expect(session.streams[0]!.status).toBe("failed");
    expect(h.logs[0]).toMatch(/^Remote search page failed/);
    session.loadNext("a");
    session.end();
    await h.flush();
    expect(h.pages).toHaveLength(1);
  });

  it.each([
    [{ state: "whole", since: "" }, Number.NEGATIVE_INFINITY],
    [{ state: "since", since: "2024-03-01T00:00:00Z" }, Date.parse("2024-03-01T00:00:00Z")],
    [{ state: "since", since: "garbage" }, Number.POSITIVE_INFINITY],
    [{ state: "unknown", since: "" }, Number.POSITIVE_INFINITY],
    [undefined, Number.POSITIVE_INFINITY],
  ])("cutoff %j", (c, want) => expect(cutoffTime(c)).toBe(want));
});
