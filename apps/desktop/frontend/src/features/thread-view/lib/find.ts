// Find in the conversation: the pattern the text stands for, and moving the
// current match across the sources (the subject, then each message).

const escape = (word: string) => word.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// The words of the text, escaped, joined by any run of white space; blank
// text has no pattern.
export function findPattern(text: string): string | null {
  const words = text.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return null;
  return words.map(escape).join("\\s+");
}

export function countMatches(pattern: string | null, text: string): number {
  if (!pattern) return 0;
  let re: RegExp;
  try {
    re = new RegExp(pattern, "gi");
  } catch {
    return 0;
  }
  let n = 0;
  for (const m of text.matchAll(re)) if (m[0].length > 0) n++;
  return n;
}

// The current match: which source and the index within it.
export interface FindPosition {
  source: number;
  index: number;
}

// The first match from the start (typing), or null when nothing matches.
export function firstMatch(counts: number[]): FindPosition | null {
  const source = counts.findIndex((c) => c > 0);
  return source < 0 ? null : { source, index: 0 };
}

// One step forward (+1) or back (-1): within the source by one, past its
// end into the next source with matches, cyclically.
export function step(counts: number[], at: FindPosition | null, dir: 1 | -1): FindPosition | null {
  const total = counts.length;
  if (!counts.some((c) => c > 0)) return null;
  if (!at || at.source >= total) return dir > 0 ? firstMatch(counts) : lastMatch(counts);
  const here = counts[at.source] ?? 0;
  const next = at.index + dir;
  if (next >= 0 && next < here) return { source: at.source, index: next };
  for (let k = 1; k <= total; k++) {
    const s = (((at.source + dir * k) % total) + total) % total;
    const c = counts[s] ?? 0;
    if (c > 0) return { source: s, index: dir > 0 ? 0 : c - 1 };
  }
  return null;
}

function lastMatch(counts: number[]): FindPosition | null {
  for (let s = counts.length - 1; s >= 0; s--) {
    if ((counts[s] ?? 0) > 0) return { source: s, index: counts[s]! - 1 };
  }
  return null;
}

// The 1-based position shown: matches before the current one, plus one.
export function ordinal(counts: number[], at: FindPosition | null): number {
  if (!at) return 0;
  let n = 0;
  for (let s = 0; s < at.source; s++) n += counts[s] ?? 0;
  return n + at.index + 1;
}
