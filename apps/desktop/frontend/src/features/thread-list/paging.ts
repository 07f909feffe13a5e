// The window of a paged list: how many rows it asks for, when it grows and
// what a refetch reads again.
export const pageSize = 200;

export interface ListWindow {
  size: number;
  exhausted: boolean;
  growing: boolean;
  failed: boolean;
  // Bumped on reset, so a grow still in flight is dropped.
  generation: number;
  // Rows the user can see: the last visible index plus one.
  shown: number;
}

export const newWindow = (): ListWindow => ({
  size: pageSize,
  exhausted: false,
  growing: false,
  failed: false,
  generation: 0,
  shown: 0,
});

// A first load reads the whole window. A refetch of a list that is already
// shown (a sync, an action) reads what is in view plus one page, so a list
// grown to thousands of rows is not read again whole on every sync; the
// rows beyond are read again by the next grow.
export function fetchLimit(w: ListWindow, refetch: boolean): number {
  if (!refetch) return w.size;
  return Math.min(w.size, Math.max(pageSize, w.shown + pageSize));
}

export function afterFetch(w: ListWindow, limit: number, got: number): ListWindow {
  return { ...w, size: limit, exhausted: got < limit };
}

// The visible range reaches the end of the list.
export function shouldGrow(w: ListWindow, lastVisible: number, visibleCount: number, rowCount: number): boolean {
  if (rowCount === 0 || w.exhausted || w.growing || w.failed) return false;
  return lastVisible + visibleCount >= rowCount - 1;
}

export function appendNew<T extends { id: string }>(rows: T[], more: T[]): T[] {
  const have = new Set(rows.map((r) => r.id));
  return [...rows, ...more.filter((r) => !have.has(r.id))];
}

export function afterGrow(w: ListWindow, got: number): ListWindow {
  return { ...w, growing: false, size: w.size + pageSize, exhausted: got < pageSize };
}

// Leaving a list: it keeps its first page only.
export function resetWindow(w: ListWindow, rowCount: number): ListWindow {
  return { ...newWindow(), exhausted: rowCount < pageSize, generation: w.generation + 1 };
}
