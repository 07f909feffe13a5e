// The empty inbox's sentence: drawn anew when an inbox is emptied or found
// empty after it had threads, kept when an inbox that was already empty is
// shown again.
export const oneLiners = [
  "Inbox zero. Go and stretch your legs.",
  "All caught up. Nicely done.",
  "Nothing left. The rest of the day is yours.",
  "Clear skies in here.",
  "Every thread tied off.",
  "Empty inbox, full marks.",
  "You've answered everything. Time for tea.",
  "Not a single message waiting.",
  "Quiet in here. Enjoy it.",
  "That's the lot. Well played.",
  "All clear. Your future self says thanks.",
  "Done and dusted.",
  "Nothing to see here, in the best way.",
  "Inbox: handled.",
  "The pile is gone.",
  "A clean slate.",
  "Zero messages, zero worries.",
  "You're ahead of your mail.",
  "Everything's where it belongs.",
  "All quiet on the mail front.",
  "Mail conquered. For now.",
  "Look at all that white space.",
  "Caught up and carrying on.",
  "Nothing pending. Breathe out.",
] as const;

export type TimeOfDay = "morning" | "afternoon" | "evening" | "night";

export function timeOfDay(hour: number): TimeOfDay {
  if (hour >= 5 && hour < 12) return "morning";
  if (hour >= 12 && hour < 17) return "afternoon";
  if (hour >= 17 && hour < 21) return "evening";
  return "night";
}

export const allInboxesKey = "all";

export class InboxZeroMemory {
  index: number | undefined;
  // Inboxes that have had threads since they were last shown empty. Once
  // learned this holds, so an inbox emptied while another list was on screen
  // still counts as one that had threads when it is next shown.
  private readonly had = new Set<string>();
  // The inbox whose empty view is on screen. Its own list is the truth for
  // it: a count read before the user emptied it must not count as threads.
  private shown: string | null = null;

  constructor(private readonly random: () => number = Math.random) {}

  // Which inboxes hold threads now; inboxes not named are forgotten.
  learn(entries: [string, boolean][]): void {
    const named = new Set(entries.map(([key]) => key));
    for (const key of [...this.had]) if (!named.has(key)) this.had.delete(key);
    for (const [key, has] of entries) if (has && key !== this.shown) this.had.add(key);
  }

  // The inbox `key` is shown empty; `justEmptied` when the same list had
  // rows a moment ago. Answers the sentence's index.
  showEmpty(key: string, justEmptied: boolean): number {
    const hadThreads = this.had.delete(key);
    this.shown = key;
    if (this.index === undefined || justEmptied || hadThreads) this.draw();
    return this.index!;
  }

  // The empty view of `key` stays on screen until the answered function is
  // called.
  onScreen(key: string): () => void {
    this.shown = key;
    return () => {
      if (this.shown === key) this.shown = null;
    };
  }

  private draw(): void {
    const n = oneLiners.length;
    let next = Math.floor(this.random() * n) % n;
    if (next === this.index) next = (next + 1) % n;
    this.index = next;
  }
}

interface FolderCount {
  id: string;
  role: string;
  thread_count: number;
}

// What the memory learns: each inbox folder by id, and All Inboxes, from
// every list of folders given (the sidebar's, and each account's own, which
// also holds folders the sidebar hides).
export function inboxEntries(folderLists: readonly (readonly FolderCount[])[]): [string, boolean][] {
  const has = new Map<string, boolean>();
  for (const folders of folderLists) {
    for (const f of folders) {
      if (f?.role !== "inbox") continue;
      has.set(f.id, has.get(f.id) === true || f.thread_count > 0);
    }
  }
  const any = [...has.values()].some(Boolean);
  return [...has.entries(), [allInboxesKey, any]];
}
