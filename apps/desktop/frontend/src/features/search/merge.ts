// Local search results and each account's server results merged into one
// newest-first list that grows as pages arrive, without moving a row the
// user has already seen: a row that arrives late for its time is placed
// under the rows already shown instead of above them.
import type { RemoteRow, ThreadListItem } from "@/lib/list-types";

export type StreamStatus = "idle" | "loading" | "done" | "capped" | "failed";

export interface LocalSource {
  rows: ThreadListItem[];
  loading: boolean;
  exhausted: boolean;
  failed: boolean;
}

export interface StreamSource {
  accountId: string;
  status: StreamStatus;
  // Milliseconds; +Infinity while unknown, -Infinity when the local copy is
  // complete.
  cutoff: number;
  rows: RemoteRow[];
}

export interface MergeInput {
  local: LocalSource;
  streams: StreamSource[];
  hiddenGone: ReadonlySet<string>;
  hiddenActed: ReadonlySet<string>;
  // Server row id -> the local thread it was taken into.
  taken: ReadonlyMap<string, string>;
}

export type MergedRow = { kind: "local"; row: ThreadListItem } | { kind: "server"; row: RemoteRow; threadId: string };

export interface MergeResult {
  rows: MergedRow[];
  // Server rows without a local twin, for the result count.
  extras: number;
  settled: number;
  localHolds: boolean;
  // Idle streams that hold the line: the next round loads their pages.
  holderStreams: string[];
  holderLoading: boolean;
  finished: boolean;
}

interface Place {
  time: number;
  late: number;
  order: number;
}

export function timeOf(text: string | undefined): number {
  const t = text ? Date.parse(text) : Number.NaN;
  return Number.isNaN(t) ? Number.NEGATIVE_INFINITY : t;
}

// Address-fallback hits sit after the timed hits and are not ordered by time.
export const isFallback = (row: ThreadListItem) => (row.cursor ?? "").startsWith('["s","fallback"');

// Rows of one stream that share a row id (a thread whose messages came on
// two pages) are one row.
export function combineStreamRows(rows: RemoteRow[]): RemoteRow[] {
  const byId = new Map<string, RemoteRow>();
  for (const row of rows) {
    const had = byId.get(row.id);
    if (!had) {
      byId.set(row.id, row);
      continue;
    }
    const newer = timeOf(row.last_message_at) > timeOf(had.last_message_at) ? row : had;
    byId.set(row.id, {
      ...newer,
      message_count: had.message_count + row.message_count,
      unread: had.unread || row.unread,
      has_attachments: had.has_attachments || row.has_attachments,
      local_thread_id: had.local_thread_id || row.local_thread_id,
    });
  }
  return [...byId.values()];
}

const serverOrderBase = 1e12;

// One merge per search session: it remembers where rows were placed and the
// lowest settled line seen.
export class Merger {
  private floor = Number.POSITIVE_INFINITY;
  private late = 0;
  private arrivals = 0;
  private readonly places = new Map<string, Place>();
  private readonly arrival = new Map<string, number>();

  compute(input: MergeInput): MergeResult {
    const { local } = input;
    const timed = local.rows.filter((r) => !isFallback(r));
    const fallback = local.rows.filter(isFallback);
    const lastTimed = timed.length ? timeOf(timed[timed.length - 1]!.last_message_at) : Number.NEGATIVE_INFINITY;

    let localFrontier: number;
    if (local.loading) localFrontier = Number.POSITIVE_INFINITY;
    else if (local.exhausted || local.failed || local.rows.length === 0) localFrontier = Number.NEGATIVE_INFINITY;
    else localFrontier = lastTimed;

    const streams = input.streams.map((s) => {
      const rows = combineStreamRows(s.rows);
      let frontier: number | undefined;
      if (s.status === "idle" || s.status === "loading") {
        let oldest = Number.POSITIVE_INFINITY;
        for (const r of rows) oldest = Math.min(oldest, timeOf(r.last_message_at));
        frontier = Math.min(s.cutoff, oldest);
      }
      return { source: s, rows, frontier };
    });

    let settled = localFrontier;
    for (const s of streams) if (s.frontier !== undefined) settled = Math.max(settled, s.frontier);
    const earlierFloor = this.floor;
    this.floor = Math.min(this.floor, settled);
    const floor = this.floor;

    const place = (key: string, time: number, order: number): Place => {
      let p = this.places.get(key);
      if (!p) {
        // Rows were shown down to the earlier floor: one that belongs above
        // it arrived late and goes under them, not among them.
        p =
          earlierFloor !== Number.POSITIVE_INFINITY && time >= earlierFloor
            ? { time: earlierFloor, late: ++this.late, order }
            : { time, late: 0, order };
        this.places.set(key, p);
      }
      return p;
    };

    const localById = new Map(local.rows.map((r) => [r.id, r]));
    const hiddenTwins = new Set<string>();
    const shown: { row: MergedRow; place: Place }[] = [];
    let extras = 0;

    for (const s of streams) {
      for (const row of s.rows) {
        if (input.hiddenGone.has(row.id)) continue;
        let n = this.arrival.get(row.id);
        if (n === undefined) this.arrival.set(row.id, (n = this.arrivals++));
        const twinId = input.taken.get(row.id) ?? (row.local_thread_id || row.id);
        const twin = localById.get(twinId);
        if (input.hiddenActed.has(row.id)) {
          hiddenTwins.add(twinId);
          continue;
        }
        const placed = this.places.has(`s:${row.id}`);
        if (twin && !placed) continue;
        if (!twin) extras++;
        const time = timeOf(row.last_message_at);
        if (!placed && time < floor) continue;
        hiddenTwins.add(twinId);
        const threadId = input.taken.get(row.id) ?? (row.local_thread_id || row.id);
        shown.push({ row: { kind: "server", row, threadId }, place: place(`s:${row.id}`, time, serverOrderBase + n) });
      }
    }

    timed.forEach((row, i) => {
      if (hiddenTwins.has(row.id)) return;
      const key = `l:${row.id}`;
      const time = timeOf(row.last_message_at);
      if (!this.places.has(key) && time < floor) return;
      shown.push({ row: { kind: "local", row }, place: place(key, time, i) });
    });

    // Fallback hits go once under the timed ones, when every timed row is in.
    const timedEnd = timed.length ? lastTimed : Number.POSITIVE_INFINITY;
    fallback.forEach((row, j) => {
      if (hiddenTwins.has(row.id)) return;
      const key = `l:${row.id}`;
      let p = this.places.get(key);
      if (!p) {
        if (floor === Number.POSITIVE_INFINITY || timedEnd < floor) return;
        p = { time: Math.min(timedEnd, floor), late: ++this.late, order: timed.length + j };
        this.places.set(key, p);
      }
      shown.push({ row: { kind: "local", row }, place: p });
    });

    const byTime = (a: number, b: number) => (a === b ? 0 : a > b ? -1 : 1);
    shown.sort((a, b) => byTime(a.place.time, b.place.time) || a.place.late - b.place.late || a.place.order - b.place.order);

    const holders = streams.filter((s) => s.frontier !== undefined && s.frontier === settled);
    const holderStreams = holders.filter((s) => s.source.status === "idle").map((s) => s.source.accountId);
    return {
      rows: shown.map((s) => s.row),
      extras,
      settled,
      localHolds: localFrontier === settled && !local.loading && !local.exhausted && !local.failed && local.rows.length > 0,
      holderStreams,
      holderLoading: holders.some((s) => s.source.status === "loading"),
      finished: settled === Number.NEGATIVE_INFINITY,
    };
  }
}

export function mergedKey(row: MergedRow): string {
  return row.row.id;
}
