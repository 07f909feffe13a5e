// @vitest-environment happy-dom
// The page after the rows shown is read before the user reaches the end,
// so growing takes rows already in hand; it stands only for the rows it
// was read after.
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { ThreadListItem } from "@/lib/list-types";
import { queryKeys } from "@/lib/query-keys";
import { shownList } from "@/lib/shown-list";
import { listRow } from "@/testing/fixtures";
import { mountApp, settle, unmountApp, until } from "@/testing/mount-app";

const row = (n: number): ThreadListItem => listRow(`t${n}`, { subject: `s${n}`, cursor: `c${n}` });

afterEach(() => unmountApp());

describe("the list's next page read ahead", () => {
  const cases: {
    name: string;
    // The first read of the second page fails.
    failAhead?: boolean;
    // The rows change (an edit) after the read ahead.
    edit?: boolean;
    // The reads of the second page ("c199") before the list holds 400 rows.
    reads: number;
  }[] = [
    { name: "growing takes the page read ahead", reads: 1 },
    { name: "a failed read ahead is read again by the grow", failAhead: true, reads: 2 },
    { name: "rows changed since the read ahead are read after again", edit: true, reads: 2 },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      let failed = false;
      // 450 threads, newest first.
      const { calls, queryClient } = await mountApp("/inbox", {
        answer: (method, args) => {
          if (method !== "Threads.List") return null;
          const { limit, after } = args[0] as { limit: number; after: string };
          if (after === "c199" && c.failAhead && !failed) {
            failed = true;
            throw "database is locked";
          }
          const from = after ? Number(after.slice(1)) + 1 : 0;
          return Array.from({ length: Math.max(0, Math.min(limit, 450 - from)) }, (_, i) => row(from + i));
        },
      });
      const key = queryKeys.threadList({ folder_id: "", all_inboxes: true, unread_only: false });
      const rows = () => queryClient.getQueryData<ThreadListItem[]>(key);
      const after = (cursor: string) => calls.filter((x) => x.method === "Threads.List" && (x.args[0] as { after: string }).after === cursor);
      await until(() => rows()?.length === 200 && after("c199").length === 1);
      expect(after("c199")).toHaveLength(1);
      if (c.edit) {
        act(() => queryClient.setQueryData<ThreadListItem[]>(key, (old) => old!.map((r, i) => (i === 0 ? { ...r, unread: true } : r))));
      }
      await settle();
      await act(async () => shownList.get()!.more());
      await until(() => rows()?.length === 400);
      expect(rows()!.map((r) => r.id)).toEqual(Array.from({ length: 400 }, (_, i) => `t${i}`));
      expect(after("c199")).toHaveLength(c.reads);
      // The next page is read ahead in turn; the last one exhausts the list.
      await until(() => after("c399").length === 1);
      await act(async () => shownList.get()!.more());
      await until(() => rows()?.length === 450);
      await settle();
      expect(after("c399")).toHaveLength(1);
      expect(after("c449")).toHaveLength(0);
    });
  }
});

describe("a page in hand", () => {
  it("is shown before the turn that reached the end is over", async () => {
    const { queryClient } = await mountApp("/inbox", {
      answer: (method, args) => {
        if (method !== "Threads.List") return null;
        const { limit, after } = args[0] as { limit: number; after: string };
        const from = after ? Number(after.slice(1)) + 1 : 0;
        return Array.from({ length: Math.max(0, Math.min(limit, 450 - from)) }, (_, i) => row(from + i));
      },
    });
    const key = queryKeys.threadList({ folder_id: "", all_inboxes: true, unread_only: false });
    await until(() => queryClient.getQueryData<ThreadListItem[]>(key)?.length === 200);
    await settle();
    // Outside act, so React draws when it would in the window: a render
    // only asked for waits for a later task.
    const env = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    env.IS_REACT_ACT_ENVIRONMENT = false;
    try {
      shownList.get()!.more();
      await Promise.resolve();
      await Promise.resolve();
      expect(shownList.get()!.rows).toHaveLength(400);
    } finally {
      env.IS_REACT_ACT_ENVIRONMENT = true;
    }
  });
});
