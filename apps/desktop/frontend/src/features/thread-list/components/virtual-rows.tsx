// The list's scroller: only the rows in view (and 6 beyond) exist, so a
// list of thousands scrolls like a short one.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useLayoutEffect, useRef, type ReactNode } from "react";

export function VirtualRows<T>({
  items,
  keyOf,
  render,
  label,
  listKey,
  selectedIndex,
  onRange,
  footer,
  overlay,
  listRole = "listbox",
}: {
  // "list" for rows that carry buttons of their own.
  listRole?: "listbox" | "list";
  items: T[];
  keyOf: (item: T) => string;
  render: (item: T) => ReactNode;
  label: string;
  // A new list scrolls to the top.
  listKey: string;
  selectedIndex: number;
  onRange: (lastVisible: number, visibleCount: number) => void;
  footer?: ReactNode;
  overlay?: ReactNode;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 105,
    overscan: 6,
    getItemKey: (i) => keyOf(items[i]!),
  });
  const virtual = virtualizer.getVirtualItems();

  useLayoutEffect(() => {
    scroller.current?.scrollTo({ top: 0 });
  }, [listKey]);

  useEffect(() => {
    if (selectedIndex >= 0) virtualizer.scrollToIndex(selectedIndex, { align: "auto" });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selectedIndex]);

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
        <div role={listRole} aria-label={label} style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
          {virtual.map((v) => (
            <div
              key={v.key}
              role={listRole === "list" ? "listitem" : "none"}
              data-index={v.index}
              ref={virtualizer.measureElement}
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
