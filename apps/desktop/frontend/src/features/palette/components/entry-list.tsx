// The palette's list: a list box that the input drives (the arrows move the
// highlight, Enter chooses), drawn in windows so a thousand folders cost no
// more than a screenful.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useEffect, useRef, type RefObject } from "react";
import type { Entry } from "../lib/entries";
import { FolderIcon } from "@/components/folder-icon";

const rowHeight = 36;

export function optionId(listId: string, index: number): string {
  return `${listId}-option-${index}`;
}

export function EntryList({
  id,
  entries,
  active,
  onActive,
  onChoose,
  scrollRef,
}: {
  id: string;
  entries: Entry[];
  active: number;
  onActive: (index: number) => void;
  onChoose: (entry: Entry) => void;
  scrollRef: RefObject<HTMLDivElement | null>;
}) {
  const virtualizer = useVirtualizer({
    count: entries.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => rowHeight,
    overscan: 12,
    initialRect: { width: 576, height: 384 },
  });
  const last = useRef(active);
  useEffect(() => {
    if (active >= 0 && active !== last.current) virtualizer.scrollToIndex(active, { align: "auto" });
    last.current = active;
  }, [active, virtualizer]);

  if (entries.length === 0) {
    return (
      <div id={id} role="listbox" aria-label="Commands" className="p-1.5">
        <p className="px-3 py-6 text-center text-sm text-muted-foreground">No matching commands</p>
      </div>
    );
  }
  return (
    // The input drives the list; the scroller is reachable with Tab as well,
    // so a long list can be scrolled with the keyboard alone.
    <div ref={scrollRef} tabIndex={0} className="max-h-[min(24rem,60vh)] overflow-y-auto p-1.5 outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-inset">
      <div id={id} role="listbox" aria-label="Commands" style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
        {virtualizer.getVirtualItems().map((v) => {
          const e = entries[v.index]!;
          const selected = v.index === active;
          return (
            <div
              key={e.id}
              id={optionId(id, v.index)}
              role="option"
              aria-selected={selected}
              data-selected={selected || undefined}
              onPointerMove={() => !selected && onActive(v.index)}
              onClick={() => onChoose(e)}
              style={{ position: "absolute", top: 0, left: 0, width: "100%", height: rowHeight, transform: `translateY(${v.start}px)` }}
              className="group flex cursor-default items-center gap-2.5 rounded-md px-2.5 text-sm select-none data-[selected]:bg-accent [&_svg]:size-4 [&_svg]:shrink-0 [&_svg]:text-muted-foreground"
            >
              {e.role !== undefined ? <FolderIcon role={e.role} /> : null}
              <span className="min-w-0 flex-1 truncate">{e.value}</span>
              {e.hint ? (
                // The muted grey is too faint on the highlighted row.
                <span className="shrink-0 text-xs text-muted-foreground group-data-[selected]:text-foreground/70">{e.hint}</span>
              ) : null}
            </div>
          );
        })}
      </div>
    </div>
  );
}
