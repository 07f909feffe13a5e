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
  private readonly hasThreads = new Map<string, boolean>();
  // Inboxes shown empty under the current sentence.
  private readonly shownEmpty = new Set<string>();

  constructor(private readonly random: () => number = Math.random) {}

  // What the sidebar says of each inbox; inboxes not named are forgotten.
  // Only threads that arrive after the sidebar said none count as new: the
  // sidebar still counts threads the user removed until their undo window
  // ends, and its answer can land after the emptied list was shown.
  learn(entries: [string, boolean][]): void {
    const next = new Map(entries);
    for (const key of [...this.hasThreads.keys()]) if (!next.has(key)) this.hasThreads.delete(key);
    for (const [key, has] of next) {
      if (has && this.hasThreads.get(key) === false) this.shownEmpty.delete(key);
      this.hasThreads.set(key, has);
    }
  }

  // The inbox `key` is shown empty; `justEmptied` when the same list had
  // rows a moment ago. Answers the sentence's index.
  showEmpty(key: string, justEmptied: boolean): number {
    const hadThreads = this.hasThreads.get(key) === true && !this.shownEmpty.has(key);
    if (this.index === undefined || justEmptied || hadThreads) this.draw();
    this.shownEmpty.add(key);
    return this.index!;
  }

  private draw(): void {
    const n = oneLiners.length;
    let next = Math.floor(this.random() * n) % n;
    if (next === this.index) next = (next + 1) % n;
    this.index = next;
  }
}
