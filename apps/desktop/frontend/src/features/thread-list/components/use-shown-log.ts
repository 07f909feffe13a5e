import { useCallback, useEffect, useMemo, useRef } from "react";
import { idsText } from "@/features/actions";
import { debugLog } from "@/lib/api";
import { withLeaving, type Leaving } from "../leaving";

// Writes "list shows ids=…" whenever the list's rows or its leaving rows
// change. The empty list has no scroller to report, so the rows alone speak
// for it; the scroller reports through the returned callback.
export function useShownLog(rows: readonly { id: string }[] | undefined, version: unknown = rows): (leaving: readonly Leaving[]) => void {
  const last = useRef<{ ids: readonly string[]; text: string } | null>(null);
  const ids = useMemo(() => rows?.map((r) => r.id), [version]); // eslint-disable-line react-hooks/exhaustive-deps
  const latest = useRef(ids);
  latest.current = ids;
  const write = useCallback((leaving: readonly Leaving[]) => {
    const now = latest.current;
    if (!now) return;
    const text = `list shows ids=${idsText(withLeaving(now, leaving))}`;
    if (last.current?.ids === now && last.current.text === text) return;
    last.current = { ids: now, text };
    debugLog(text);
  }, []);
  useEffect(() => {
    if (ids && ids.length === 0) write([]);
  }, [ids, write]);
  return write;
}
