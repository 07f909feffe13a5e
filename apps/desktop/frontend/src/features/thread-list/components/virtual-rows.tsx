// The list's scroller: only the rows in view (and 6 beyond) exist, so a
// list of thousands scrolls like a short one.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { findLeaving, leaveEasing, leaveMs, reducedMotion, type Leaving } from "../leaving";

interface Ghost {
  key: string;
  index: number;
  el: HTMLElement;
  timer: ReturnType<typeof setTimeout>;
}

function drawnRows(container: HTMLElement): Map<string, HTMLElement> {
  const out = new Map<string, HTMLElement>();
  for (const el of container.children) {
    const key = (el as HTMLElement).dataset.key;
    if (key !== undefined) out.set(key, el as HTMLElement);
  }
  return out;
}

// A drawn row's copy with nothing that names it: tests, assistive
// technology and clicks see only the rows that are really there.
function ghostOf(el: HTMLElement): HTMLElement {
  const copy = el.cloneNode(true) as HTMLElement;
  for (const node of [copy, ...copy.querySelectorAll<HTMLElement>("*")]) {
    for (const name of ["role", "data-row-key", "data-thread-id", "data-index", "data-key", "aria-selected", "aria-current", "draggable", "id"]) {
      node.removeAttribute(name);
    }
  }
  copy.setAttribute("aria-hidden", "true");
  copy.inert = true;
  copy.style.pointerEvents = "none";
  copy.dataset.rowLeaving = "";
  return copy;
}

// A rem in pixels, read once: the root's size does not change while a list
// is shown, and reading it on every draw would ask for style.
function remPx(): number {
  return Number.parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
}

export function VirtualRows<T>({
  items,
  keyOf,
  render,
  rowRem,
  label,
  listKey,
  selectedIndex,
  onRange,
  footer,
  overlay,
  listRole = "listbox",
  onShown,
}: {
  // "list" for rows that carry buttons of their own.
  listRole?: "listbox" | "list";
  items: T[];
  keyOf: (item: T) => string;
  render: (item: T) => ReactNode;
  // Every row's height: rows are placed at it and never measured.
  rowRem: number;
  label: string;
  // A new list scrolls to the top.
  listKey: string;
  selectedIndex: number;
  onRange: (lastVisible: number, visibleCount: number) => void;
  footer?: ReactNode;
  overlay?: ReactNode;
  // Told the rows still leaving whenever the rows or those change.
  onShown?: (leaving: readonly Leaving[]) => void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const [rem] = useState(remPx);
  const rowPx = rowRem * rem;
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => rowPx,
    overscan: 6,
    getItemKey: (i) => keyOf(items[i]!),
  });
  const virtual = virtualizer.getVirtualItems();

  useLayoutEffect(() => {
    scroller.current?.scrollTo({ top: 0 });
  }, [listKey]);

  // Leaving rows: the row is gone from the list at once (so the selection,
  // the route and the keys never wait on it); a copy of it slides left and
  // fades where it stood while the rows below slide up from their old places.
  const body = useRef<HTMLDivElement>(null);
  const track = useRef<{
    listKey: string;
    keys: string[];
    drawn: Map<string, { el: HTMLElement; start: number; size: number }>;
    ghosts: Ghost[];
  }>({ listKey, keys: [], drawn: new Map(), ghosts: [] });
  const shownRef = useRef(onShown);
  shownRef.current = onShown;
  const keys = useRef<{ items: T[]; keys: string[] }>({ items: [], keys: [] });
  if (keys.current.items !== items) keys.current = { items, keys: items.map(keyOf) };
  const nowKeys = keys.current.keys;
  const nowLeaving = () => track.current.ghosts.map(({ key, index }) => ({ key, index }));

  useLayoutEffect(() => {
    const t = track.current;
    const container = body.current;
    const sameList = t.listKey === listKey;
    const changed = !sameList || t.keys !== nowKeys;
    // A row back (undo) or another list ends its copy at once. Scrolling
    // changes no rows and walks nothing.
    if (changed && t.ghosts.length > 0) {
      const kept = sameList ? new Set(nowKeys) : null;
      const ending = t.ghosts.filter((g) => !kept || kept.has(g.key));
      for (const g of ending) {
        clearTimeout(g.timer);
        g.el.remove();
      }
      t.ghosts = t.ghosts.filter((g) => !ending.includes(g));
    }
    if (changed && sameList && container && !reducedMotion()) {
      const leaving = findLeaving(t.keys, nowKeys, new Set(t.drawn.keys()));
      let gap = 0;
      for (const l of leaving) {
        const was = t.drawn.get(l.key)!;
        gap += was.size;
        const el = ghostOf(was.el);
        container.appendChild(el);
        const from = `translateY(${was.start}px)`;
        const fade = el.animate(
          [
            { opacity: 1, transform: from },
            { opacity: 0, transform: `translateX(-1rem) ${from}` },
          ],
          { duration: leaveMs, easing: leaveEasing, fill: "forwards" },
        );
        // The copy goes when its fade ends; a page whose animations do not
        // run (a hidden window) still loses it soon after.
        const ghost: Ghost = { key: l.key, index: l.index, el, timer: setTimeout(() => endGhost(ghost), leaveMs * 5) };
        fade.finished.then(
          () => endGhost(ghost),
          () => undefined,
        );
        t.ghosts.push(ghost);
      }
      if (leaving.length > 0) {
        const firstLeft = Math.min(...leaving.map((l) => t.drawn.get(l.key)!.start));
        const els = drawnRows(container);
        for (const v of virtualizer.getVirtualItems()) {
          const key = String(v.key);
          const el = els.get(key);
          if (!el) continue;
          // A row drawn before slides from where it was; one that comes into
          // view from below was a whole gap lower.
          const was = t.drawn.get(key)?.start ?? (v.start >= firstLeft ? v.start + gap : v.start);
          if (was <= v.start) continue;
          el.animate([{ transform: `translateY(${was}px)` }, { transform: `translateY(${v.start}px)` }], {
            duration: leaveMs,
            easing: leaveEasing,
          });
        }
      }
    }
    t.listKey = listKey;
    t.keys = nowKeys;
    t.drawn = new Map();
    if (container) {
      const els = drawnRows(container);
      for (const v of virtualizer.getVirtualItems()) {
        const el = els.get(String(v.key));
        if (el) t.drawn.set(String(v.key), { el, start: v.start, size: v.size });
      }
    }
    shownRef.current?.(nowLeaving());
  });

  const endGhost = (g: Ghost) => {
    const t = track.current;
    if (!t.ghosts.includes(g)) return;
    clearTimeout(g.timer);
    g.el.remove();
    t.ghosts = t.ghosts.filter((x) => x !== g);
    shownRef.current?.(nowLeaving());
  };

  useEffect(
    () => () => {
      for (const g of track.current.ghosts) clearTimeout(g.timer);
    },
    [],
  );

  useEffect(() => {
    if (selectedIndex >= 0) virtualizer.scrollToIndex(selectedIndex, { align: "auto" });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selectedIndex]);

  // A row that holds the focus (a click left it there) hands it to the row
  // the keys select, so the focus ring moves with the selection instead of
  // staying behind; so does a focused row that left the list (archived,
  // deleted), which dropped the focus on the page's body. A control inside
  // a row keeps its focus, and a list without the focus never takes it.
  // Checked after every draw: the selected row may be drawn a draw later.
  const focusedRow = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    const container = body.current;
    if (!container) return;
    const isRow = (el: Element | null): el is HTMLElement =>
      el instanceof HTMLElement && el.hasAttribute("data-row-key") && container.contains(el);
    const active = document.activeElement;
    const dropped = focusedRow.current !== null && !focusedRow.current.isConnected && (active === null || active === document.body);
    if (selectedIndex >= 0 && (isRow(active) || dropped)) {
      const row = container.querySelector<HTMLElement>(`:scope > [data-index="${selectedIndex}"] [data-row-key]`);
      if (row && row !== active) row.focus({ preventScroll: true });
    }
    const now = document.activeElement;
    focusedRow.current = isRow(now) ? now : null;
  });

  // What is in view, without the overscan.
  const el = scroller.current;
  let first = -1;
  let last = -1;
  if (el) {
    const top = el.scrollTop;
    const bottom = top + el.clientHeight;
    for (const v of virtual) {
      if (v.end > top && v.start < bottom) {
        if (first < 0) first = v.index;
        last = v.index;
      }
    }
  }
  const latest = useRef(onRange);
  latest.current = onRange;
  useEffect(() => {
    latest.current(last, last >= first && first >= 0 ? last - first + 1 : 0);
  }, [first, last, items.length]);

  return (
    <div className="relative min-h-0 flex-1">
      <div ref={scroller} className="h-full overflow-y-auto [overflow-anchor:none]">
        <div ref={body} role={listRole} aria-label={label} style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
          {virtual.map((v) => (
            <div
              key={v.key}
              role={listRole === "list" ? "listitem" : "none"}
              data-index={v.index}
              data-key={String(v.key)}
              style={{ position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${v.start}px)` }}
            >
              {render(items[v.index]!)}
            </div>
          ))}
        </div>
        {footer}
      </div>
      {overlay}
    </div>
  );
}
