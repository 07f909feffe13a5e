// The palette's own matching: each typed word is scored on its own against
// the entry's text and its extra words, any word under the floor hides the
// entry, and the scores multiply. Folders count for less than commands so
// commands rank above them; the search entry always stays, last.
import { defaultFilter } from "cmdk";

export const wordFloor = 0.05;
export const folderWeight = 0.85;

export interface Rankable {
  value: string;
  keywords?: string[];
  kind: "command" | "folder" | "search";
}

export function wordScore(value: string, word: string, keywords: string[]): number {
  const w = word.toLowerCase();
  if (value.toLowerCase() === w || keywords.some((k) => k.toLowerCase() === w)) return 1;
  return defaultFilter(value, word, keywords);
}

export function entryScore(entry: Rankable, text: string): number {
  const words = text.trim().split(/\s+/).filter(Boolean);
  let score = 1;
  for (const word of words) {
    const s = wordScore(entry.value, word, entry.keywords ?? []);
    if (s < wordFloor) return 0;
    score *= s;
  }
  return entry.kind === "folder" ? score * folderWeight : score;
}

// The entries to list for the text typed, best first; ties keep their order.
export function rankEntries<T extends Rankable>(entries: T[], text: string): T[] {
  const searchEntries = entries.filter((e) => e.kind === "search");
  const others = entries.filter((e) => e.kind !== "search");
  if (text.trim() === "") return [...others, ...searchEntries];
  const scored: { entry: T; score: number; at: number }[] = [];
  others.forEach((entry, at) => {
    const score = entryScore(entry, text);
    if (score > 0) scored.push({ entry, score, at });
  });
  scored.sort((a, b) => b.score - a.score || a.at - b.at);
  return [...scored.map((s) => s.entry), ...searchEntries];
}
