// The thread list on screen, as the keyboard sees it: its rows in order,
// how to select one and how to ask for more. The list that is shown
// registers itself here; the outbox registers nothing.
import { useEffect, useSyncExternalStore } from "react";
import { Listeners } from "./listeners";

export interface ShownRow {
  // The id the route uses when this row is open.
  id: string;
  // The row's own id when it differs (a server-search row taken local).
  rowId?: string;
  unread: boolean;
}

export interface ShownList {
  kind: "inbox" | "folder" | "snoozed" | "search";
  rows: ShownRow[];
  // Opens the row in place of the current one, without a history entry.
  select: (id: string) => void;
  // Asks for the rows after the last (the next page, or more results).
  more: () => void;
}

let current: ShownList | null = null;
const listeners = new Listeners();

export const shownList = {
  get: () => current,
  set(next: ShownList | null) {
    current = next;
    listeners.notify();
  },
  subscribe: listeners.subscribe,
};

export function useShownList(): ShownList | null {
  return useSyncExternalStore(shownList.subscribe, shownList.get);
}

// Called by a list while it renders its rows; it leaves the store when the
// list goes.
export function useRegisterShownList(list: ShownList | null): void {
  useEffect(() => {
    shownList.set(list);
  }, [list]);
  useEffect(
    () => () => {
      shownList.set(null);
    },
    [],
  );
}

export function rowIndex(rows: ShownRow[], id: string | undefined): number {
  if (id === undefined) return -1;
  return rows.findIndex((r) => r.id === id || r.rowId === id);
}

// J/K and the arrows: the row to select next, or null to stay.
export function stepRow(rows: ShownRow[], selectedId: string | undefined, dir: 1 | -1): string | null {
  if (rows.length === 0) return null;
  const at = rowIndex(rows, selectedId);
  if (at < 0) return (dir === 1 ? rows[0] : rows[rows.length - 1])!.id;
  const next = at + dir;
  if (next < 0 || next >= rows.length) return null;
  return rows[next]!.id;
}

// N and Shift+N: the first unread row in that direction, wrapping around,
// that is not the selected one.
export function stepUnread(rows: ShownRow[], selectedId: string | undefined, dir: 1 | -1): string | null {
  const n = rows.length;
  if (n === 0) return null;
  const at = rowIndex(rows, selectedId);
  const start = at >= 0 ? at : dir === 1 ? -1 : n;
  for (let i = 1; i <= n; i++) {
    const k = (((start + dir * i) % n) + n) % n;
    if (k === at) continue;
    if (rows[k]!.unread) return rows[k]!.id;
  }
  return null;
}
