// A thread list read in growing windows of 200 rows: the first load reads
// the window in one call, reaching the end asks for the next 200 after the
// last row's cursor, and a refetch (a sync) reads what is in view plus one
// page.
import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { debugLog } from "@/lib/api";
import type { ThreadListItem } from "@/lib/list-types";
import { queryKeys } from "@/lib/query-keys";
import type { ThreadListKey } from "@/lib/types";
import { listThreads } from "./calls";
import { afterFetch, afterGrow, appendNew, fetchLimit, newWindow, pageSize, resetWindow, shouldGrow, type ListWindow } from "./paging";

function keyText(list: ThreadListKey): string {
  return JSON.stringify([list.folder_id, list.all_inboxes, list.unread_only]);
}

// Leaving a list keeps its first page in the cache, so coming back shows
// something at once without holding thousands of rows.
function cutToFirstPage(queryClient: QueryClient, list: ThreadListKey): number {
  const key = queryKeys.threadList(list);
  const rows = queryClient.getQueryData<ThreadListItem[]>(key);
  if (rows && rows.length > pageSize) queryClient.setQueryData(key, rows.slice(0, pageSize));
  return rows?.length ?? 0;
}

// The window the program opens on (All Inboxes, every row) is read from
// the start, beside the accounts, instead of after the panes have rendered;
// the list's first read takes it. Kept per cache, and only for that first
// read: a window opened on no accounts drops it, so a list shown later
// reads afresh.
const firstWindows = new WeakMap<QueryClient, { text: string; rows: Promise<ThreadListItem[] | null> }>();
const openingList: ThreadListKey = { folder_id: "", all_inboxes: true, unread_only: false };

// Starts the read when the address is the one the program opens on.
export function readOpeningWindow(queryClient: QueryClient, hash: string): void {
  if (!["", "#", "#/", "#/inbox", "#/inbox/"].includes(hash)) return;
  const rows = listThreads({ ...openingList, limit: pageSize, after: "" });
  // A failed read is read again by the list itself.
  rows.catch(() => undefined);
  firstWindows.set(queryClient, { text: keyText(openingList), rows });
}

export function dropOpeningWindow(queryClient: QueryClient): void {
  firstWindows.delete(queryClient);
}

function takeOpeningWindow(queryClient: QueryClient, text: string): Promise<ThreadListItem[] | null> | null {
  const early = firstWindows.get(queryClient);
  firstWindows.delete(queryClient);
  return early && early.text === text ? early.rows : null;
}

export interface ThreadWindow {
  rows: ThreadListItem[] | undefined;
  isPending: boolean;
  isError: boolean;
  growing: boolean;
  // Tells the window what is in view; it grows when that reaches the end.
  onRange: (lastVisible: number, visibleCount: number) => void;
}

export function useThreadWindow(list: ThreadListKey, enabled: boolean): ThreadWindow {
  const queryClient = useQueryClient();
  const key = queryKeys.threadList(list);
  const text = keyText(list);
  const windows = useRef(new Map<string, ListWindow>());
  const windowOf = (t: string) => {
    let w = windows.current.get(t);
    if (!w) windows.current.set(t, (w = newWindow()));
    return w;
  };
  const [, rerender] = useState(0);
  // The next page after the rows shown, read before the user reaches the
  // end so that growing is a render of rows already in hand. It stands only
  // for the very rows it was read after: any change to them (a refetch, an
  // edit, another list) and it is read again.
  const ahead = useRef<{
    text: string;
    after: ThreadListItem[];
    more: Promise<ThreadListItem[] | null | "failed">;
    // The page once it came.
    got?: ThreadListItem[];
  } | null>(null);

  const query = useQuery({
    queryKey: key,
    enabled,
    queryFn: async () => {
      const had = queryClient.getQueryData<ThreadListItem[]>(key) !== undefined;
      for (;;) {
        const start = windowOf(text);
        const limit = fetchLimit(start, had);
        const read = () => listThreads({ ...list, limit, after: "" });
        const early = had || limit !== pageSize ? null : takeOpeningWindow(queryClient, text);
        const rows = (await (early ? early.catch(read) : read())) ?? [];
        const now = windowOf(text);
        // A grow that landed meanwhile made the window bigger: read again.
        if (now.generation === start.generation && now.size > start.size) continue;
        windows.current.set(text, afterFetch(now, limit, rows.length));
        return rows;
      }
    },
  });

  // Leaving a list resets its window.
  const previous = useRef<{ text: string; list: ThreadListKey } | null>(null);
  useEffect(() => {
    const before = previous.current;
    if (before && before.text !== text) {
      const count = cutToFirstPage(queryClient, before.list);
      windows.current.set(before.text, resetWindow(windowOf(before.text), count));
    }
    previous.current = { text, list };
  });

  const onRange = useCallback(
    (lastVisible: number, visibleCount: number) => {
      const w = windowOf(text);
      w.shown = lastVisible + 1;
      const rows = queryClient.getQueryData<ThreadListItem[]>(key);
      if (!rows || query.isFetching) return;
      const last = rows[rows.length - 1];
      if (!last?.cursor) return;
      const read = () => listThreads({ ...list, limit: pageSize, after: last.cursor! });
      const held = ahead.current?.text === text && ahead.current.after === rows ? ahead.current : null;
      if (!shouldGrow(w, lastVisible, visibleCount, rows.length)) {
        if (held || rows.length === 0 || w.exhausted || w.growing || w.failed) return;
        const next: NonNullable<typeof ahead.current> = { text, after: rows, more: read().catch(() => "failed" as const) };
        void next.more.then((got) => {
          if (got !== "failed") next.got = got ?? [];
        });
        ahead.current = next;
        return;
      }
      ahead.current = null;
      if (held?.got) {
        // Rows in hand land in this same turn: no "Loading more" between.
        windows.current.set(text, afterGrow(w, held.got.length));
        queryClient.setQueryData(key, appendNew(rows, held.got));
        // Drawn before the frame that shows the end reached, not a frame
        // later: this runs inside the list's own effects, where a render
        // can only be asked for, so it is drawn once they are done.
        queueMicrotask(() => flushSync(() => rerender((n) => n + 1)));
        return;
      }
      const generation = w.generation;
      windows.current.set(text, { ...w, growing: true });
      rerender((n) => n + 1);
      void (async () => {
        try {
          // A read ahead that failed is read again: only the grow's own
          // failure marks the window.
          const early = held ? await held.more : "failed";
          const more = (early === "failed" ? await read() : early) ?? [];
          const now = windowOf(text);
          if (now.generation !== generation) return;
          const current = queryClient.getQueryData<ThreadListItem[]>(key);
          if (current !== rows) {
            // A refetch landed meanwhile: read the grown window whole.
            windows.current.set(text, { ...now, growing: false, size: now.size + pageSize });
            await queryClient.refetchQueries({ queryKey: key, exact: true });
            return;
          }
          windows.current.set(text, afterGrow(now, more.length));
          queryClient.setQueryData(key, appendNew(rows, more));
        } catch {
          debugLog("Failed to load more of the list");
          console.error("Failed to load more of the list");
          const now = windowOf(text);
          if (now.generation === generation) windows.current.set(text, { ...now, growing: false, failed: true });
        } finally {
          rerender((n) => n + 1);
        }
      })();
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [text, query.isFetching, queryClient],
  );

  return {
    rows: query.data,
    isPending: query.isPending,
    isError: query.isError,
    growing: windowOf(text).growing,
    onRange,
  };
}
