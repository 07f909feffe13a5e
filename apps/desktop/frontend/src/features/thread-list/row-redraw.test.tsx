// @vitest-environment happy-dom
// A change to the list redraws only the rows it changed: the rows below a
// row that left move up without being drawn again.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as format from "@/lib/format";
import type { ThreadListItem } from "@/lib/list-types";
import { queryKeys } from "@/lib/query-keys";
import { listRow } from "@/testing/fixtures";
import { mountApp, unmountApp } from "@/testing/mount-app";

// Each drawn row writes its date once.
vi.mock("@/lib/format", async (actual) => {
  const real = await actual<typeof import("@/lib/format")>();
  return { ...real, formatListDate: vi.fn(real.formatListDate) };
});
const drawn = vi.mocked(format.formatListDate);

const row = (n: number): ThreadListItem => listRow(`t${n}`, { subject: `s${n}`, snippet: `snippet ${n}`, cursor: `c${n}` });

// A view a few rows tall: the page has no layout here.
beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(400);
});
afterEach(() => {
  unmountApp();
  vi.restoreAllMocks();
});

describe("redrawing the list's rows", () => {
  const cases: {
    name: string;
    change: (rows: ThreadListItem[]) => ThreadListItem[];
    // The rows drawn.
    redrawn: number;
  }[] = [
    // The row that comes into the drawn range at the end is drawn for the
    // first time.
    { name: "a row leaving redraws none of the rows below it", change: (rows) => rows.filter((r) => r.id !== "t1"), redrawn: 1 },
    { name: "a row back redraws only itself", change: (rows) => [rows[0]!, row(99), ...rows.slice(1)], redrawn: 1 },
    { name: "one row read redraws only that row", change: (rows) => rows.map((r) => (r.id === "t2" ? { ...r, unread: true } : r)), redrawn: 1 },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { container, queryClient } = await mountApp("/inbox", {
        answer: (method) => (method === "Threads.List" ? Array.from({ length: 40 }, (_, i) => row(i)) : null),
      });
      const key = queryKeys.threadList({ folder_id: "", all_inboxes: true, unread_only: false });
      const settle = () =>
        act(async () => {
          await new Promise((r) => setTimeout(r, 30));
        });
      await settle();
      const rows = () => container.querySelectorAll("[data-row-key]").length;
      expect(rows()).toBeGreaterThan(4);
      drawn.mockClear();
      // Through the cache, as an action's edit lands.
      act(() => queryClient.setQueryData<ThreadListItem[]>(key, (old) => c.change(old!)));
      await settle();
      expect(drawn.mock.calls.length).toBe(c.redrawn);
    });
  }
});
