// @vitest-environment happy-dom
// The first rows of the window the program opens on are read before the
// panes render; the list takes that read once instead of asking again.
import { afterEach, describe, expect, it } from "vitest";
import type { ThreadListItem } from "@/lib/list-types";
import { queryKeys } from "@/lib/query-keys";
import { listRow } from "@/testing/fixtures";
import { mountApp, unmountApp, until } from "@/testing/mount-app";
import { dropOpeningWindow, readOpeningWindow } from "./use-thread-window";

const row = (id: string, subject: string): ThreadListItem => listRow(id, { subject });

afterEach(() => unmountApp());

describe("the opening window's early read", () => {
  const cases: {
    name: string;
    hash: string;
    // Whether a window with no list dropped the read before the list came.
    dropped?: boolean;
    // The first read fails.
    failFirst?: boolean;
    reads: number;
    shows: string;
  }[] = [
    { name: "the list takes the early read", hash: "", reads: 1, shows: "early" },
    { name: "another address reads nothing early", hash: "#/f/x", reads: 1, shows: "early" },
    { name: "a dropped read is read again", hash: "", dropped: true, reads: 2, shows: "late" },
    { name: "a failed read is read again", hash: "#/inbox", failFirst: true, reads: 2, shows: "late" },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      let reads = 0;
      const { calls, queryClient } = await mountApp("/inbox", {
        answer: (method) => {
          if (method !== "Threads.List") return null;
          reads++;
          if (c.failFirst && reads === 1) throw "database is locked";
          return [row(`t${reads}`, reads === 1 ? "early" : "late")];
        },
        prepare: (queryClient) => {
          readOpeningWindow(queryClient, c.hash);
          if (c.dropped) dropOpeningWindow(queryClient);
        },
      });
      // The list's rows (the page draws those in view of a real window).
      const key = queryKeys.threadList({ folder_id: "", all_inboxes: true, unread_only: false });
      const rows = () => queryClient.getQueryData<ThreadListItem[]>(key);
      await until(() => rows() !== undefined);
      expect(rows()?.map((r) => r.subject)).toEqual([c.shows]);
      expect(calls.filter((x) => x.method === "Threads.List")).toHaveLength(c.reads);
    });
  }
});
