// The optimistic edits still waiting for the program to catch up. Each one
// is applied at once to every cached result, and again to every result that
// lands afterwards (a fetch, or rows a list appends as it grows), so a
// refetch that started before the change reached the store cannot bring a
// removed row back. Releasing an edit lets the next refetch show the
// program's truth.
import type { Query, QueryCacheNotifyEvent, QueryClient, QueryKey } from "@tanstack/react-query";
import type { Edit } from "./cache-edits";
import { editText, idsText, queryListText } from "./log-format";

interface Row {
  id: string;
}

// The rows of a cached list result: a plain array or a page with "rows".
function rowsOf(value: unknown): Row[] | undefined {
  if (Array.isArray(value)) return value as Row[];
  if (value !== null && typeof value === "object" && Array.isArray((value as { rows?: unknown }).rows)) return (value as { rows: Row[] }).rows;
  return undefined;
}

function withRows(value: unknown, rows: Row[]): unknown {
  return Array.isArray(value) ? rows : { ...(value as object), rows };
}

interface Removed {
  key: QueryKey;
  row: Row;
  index: number;
}

export class PendingEdits {
  private next = 1;
  private readonly edits = new Map<number, Edit>();
  // What each edit took out of the lists when it began, so an undo can put
  // the rows back at once instead of waiting for the lists to be read again.
  private readonly removed = new Map<number, { edit: Edit; rows: Removed[] }>();
  private applying = false;
  private fetchNo = 0;
  private readonly fetches = new WeakMap<Query, number>();
  private readonly stop: () => void;

  constructor(
    private readonly client: QueryClient,
    private readonly log: (line: string) => void,
  ) {
    this.stop = client.getQueryCache().subscribe((event) => this.onEvent(event));
  }

  dispose(): void {
    this.stop();
  }

  get size(): number {
    return this.edits.size;
  }

  begin(edit: Edit): number {
    const id = this.next++;
    this.edits.set(id, edit);
    this.log(`move-race: edit ${editText(id)} begin, ${this.edits.size} pending`);
    const removed: Removed[] = [];
    for (const query of this.client.getQueryCache().getAll()) {
      const before = rowsOf(query.state.data);
      this.applyTo(query, [edit]);
      const after = rowsOf(query.state.data);
      if (!before || !after || after === before) continue;
      const kept = new Set(after.map((r) => r?.id));
      before.forEach((row, index) => {
        if (row && !kept.has(row.id)) removed.push({ key: query.queryKey, row, index });
      });
    }
    this.removed.set(id, { edit, rows: removed });
    return id;
  }

  // The edit is being undone: release it and put back the rows it removed.
  // Answers the edit, to begin again should the undo not happen after all.
  restore(id: number): Edit | undefined {
    if (this.edits.has(id)) this.release(id);
    const kept = this.removed.get(id);
    this.removed.delete(id);
    for (const { key, row, index } of kept?.rows ?? []) {
      const value = this.client.getQueryData(key);
      const rows = rowsOf(value);
      if (!rows || rows.some((r) => r?.id === row.id)) continue;
      const next = [...rows];
      next.splice(Math.min(index, next.length), 0, row);
      this.client.setQueryData(key, withRows(value, next) as object);
    }
    return kept?.edit;
  }

  // Nothing can undo the edit any more.
  forget(id: number): void {
    this.removed.delete(id);
  }

  release(id: number): void {
    const deleted = this.edits.delete(id);
    this.log(`move-race: edit ${editText(id)} release deleted=${deleted}, ${this.edits.size} pending`);
  }

  has(id: number): boolean {
    return this.edits.has(id);
  }

  // Runs every pending edit over a value, as a list does with rows it is
  // about to show.
  apply(key: QueryKey, value: unknown): unknown {
    let out = value;
    for (const edit of this.edits.values()) out = edit(key, out);
    return out;
  }

  private applyTo(query: Query, edits: Iterable<Edit>): void {
    const before = query.state.data;
    if (before === undefined) return;
    let after: unknown = before;
    for (const edit of edits) after = edit(query.queryKey, after);
    if (after === before) return;
    this.applying = true;
    try {
      this.client.setQueryData(query.queryKey, after as object, { updatedAt: query.state.dataUpdatedAt });
    } finally {
      this.applying = false;
    }
  }

  private onEvent(event: QueryCacheNotifyEvent): void {
    if (event.type !== "updated") return;
    const { query, action } = event;
    const list = queryListText(query.queryKey);
    if (list !== undefined) this.logList(query, action, list);
    if (this.applying || this.edits.size === 0) return;
    if (action.type === "success") this.applyTo(query, [...this.edits.values()]);
  }

  private logList(query: Query, action: { type: string; manual?: boolean }, list: string): void {
    if (action.type === "fetch") {
      const n = ++this.fetchNo;
      this.fetches.set(query, n);
      this.log(`move-race: fetch #${n} start key=${list}`);
    } else if (action.type === "error") {
      this.log(`move-race: fetch #${this.fetches.get(query) ?? 0} failed key=${list}`);
    } else if (action.type === "success") {
      const ids = idsText(query.state.data as { id: string }[] | undefined);
      if (action.manual) {
        this.log(`move-race: cache ${this.applying ? "setState" : "manual"} key=${list} ids=${ids}`);
      } else {
        this.log(`move-race: fetch #${this.fetches.get(query) ?? 0} landed key=${list} ids=${ids}`);
        this.log(`move-race: cache fetch key=${list} ids=${ids}`);
      }
    } else if (action.type === "setState") {
      this.log(`move-race: cache setState key=${list} ids=${idsText(query.state.data as { id: string }[] | undefined)}`);
    }
  }
}
