// The list on screen, as the action engine needs it: its key, the thread ids
// in order (a server row by the id the route uses for it), the open one, and
// a way to open another or none. The shown list registers itself.
import { useEffect, useRef, useSyncExternalStore } from "react";
import { Listeners } from "@/lib/listeners";

export interface ListPlace {
  key: string;
  ids(): readonly string[];
  selected(): string | undefined;
  select(threadId: string | null): void;
}

// Waits for the next paint before running `fn`.
function afterPaint(fn: () => void): void {
  requestAnimationFrame(() => setTimeout(fn, 0));
}

// An action hands the selection over to another row: the list shows that row
// selected at once, with the removal, and the route (which swaps the heavier
// conversation pane) follows after that paint.
export interface Handover {
  to: string | null;
  from: string | undefined;
}

export class PlaceRegistry {
  private current: ListPlace | null = null;
  private handing: Handover | null = null;
  private readonly listeners = new Listeners();
  readonly subscribe = this.listeners.subscribe;

  constructor(private readonly defer: (fn: () => void) => void = afterPaint) {}

  handover(place: ListPlace, to: string | null): void {
    this.show(place.selected(), to, () => place.select(to));
  }

  // Shows `to` selected in place of `from` at once and runs `go` (which
  // moves the route) after that paint. A later hand-over before then
  // replaces this one, so keys pressed faster than the route can follow
  // move the route only once, to the last row.
  show(from: string | undefined, to: string | null, go: () => void): void {
    const handing = { to, from };
    this.handing = handing;
    this.emit();
    this.defer(() => {
      if (this.handing === handing) go();
    });
  }

  // The row the list shows selected while the route at `routeId` is being
  // handed over, else the route's own.
  shownSelection(routeId: string | undefined): string | undefined {
    const h = this.handing;
    return h !== null && h.from === routeId ? (h.to ?? undefined) : routeId;
  }

  getHandover = (): Handover | null => this.handing;

  // The route has moved on: the list follows it again.
  endHandover(): void {
    if (!this.handing) return;
    this.handing = null;
    this.emit();
  }


  private emit(): void {
    this.listeners.notify();
  }

  get(): ListPlace | null {
    return this.current;
  }

  set(place: ListPlace): () => void {
    this.current = place;
    return () => {
      if (this.current === place) this.current = null;
    };
  }
}

export const places = new PlaceRegistry();

// Which row is open after the rows in `leaving` leave: the next one below
// the open row, else the one above, else none. Undefined when the open row
// is not leaving.
export function selectionAfter(ids: readonly string[], leaving: ReadonlySet<string>, selected: string | undefined): string | null | undefined {
  if (selected === undefined || !leaving.has(selected)) return undefined;
  const at = ids.indexOf(selected);
  if (at < 0) return null;
  const keep = (id: string | undefined) => id !== undefined && !leaving.has(id);
  for (let i = at + 1; i < ids.length; i++) if (keep(ids[i])) return ids[i]!;
  for (let i = at - 1; i >= 0; i--) if (keep(ids[i])) return ids[i]!;
  return null;
}

// Registers the shown list for as long as the calling component is shown;
// the latest values are read when an action asks.
export function useListPlace(place: ListPlace): void {
  const latest = useRef(place);
  latest.current = place;
  useEffect(
    () =>
      places.set({
        get key() {
          return latest.current.key;
        },
        ids: () => latest.current.ids(),
        selected: () => latest.current.selected(),
        select: (id) => latest.current.select(id),
      }),
    [],
  );
}

// The selected row a list shows: the route's, or while an action hands the
// selection over, the row it goes to.
export function useShownSelection(routeId: string | undefined): string | undefined {
  const handing = useSyncExternalStore(places.subscribe, places.getHandover);
  const stale = handing !== null && routeId !== handing.from;
  useEffect(() => {
    if (stale) places.endHandover();
  }, [stale]);
  if (!handing || stale) return routeId;
  return handing.to ?? undefined;
}
