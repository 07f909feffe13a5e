// Rows that leave a list stay on screen a moment as fading copies, so the
// eye can follow what went where. Only rows that were drawn can be seen
// leaving; the rest of a long list is never walked twice.

export interface Leaving {
  key: string;
  // Where the row stood in the list it left.
  index: number;
}

export const leaveMs = 200;
export const leaveEasing = "cubic-bezier(0.2, 0, 0, 1)";

// The drawn rows of `prev` that `next` no longer holds, in list order.
export function findLeaving(prev: readonly string[], next: readonly string[], drawn: ReadonlySet<string>): Leaving[] {
  if (drawn.size === 0 || prev === next) return [];
  let same = 0;
  const shorter = Math.min(prev.length, next.length);
  while (same < shorter && prev[same] === next[same]) same++;
  // Rows only added at the end: nothing left.
  if (same === prev.length) return [];
  const candidates: Leaving[] = [];
  for (let i = same; i < prev.length; i++) if (drawn.has(prev[i]!)) candidates.push({ key: prev[i]!, index: i });
  if (candidates.length === 0) return [];
  const kept = new Set(next.slice(same));
  return candidates.filter((c) => !kept.has(c.key));
}

// The list as the diagnostic line names it: the leaving rows back at their
// places, each marked.
export function withLeaving(ids: readonly string[], leaving: readonly Leaving[]): { id: string; leaving?: boolean }[] {
  const out: { id: string; leaving?: boolean }[] = ids.map((id) => ({ id }));
  for (const l of [...leaving].sort((a, b) => a.index - b.index)) {
    out.splice(Math.min(l.index, out.length), 0, { id: l.key, leaving: true });
  }
  return out;
}

export function reducedMotion(win: Window = window): boolean {
  return win.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
}
