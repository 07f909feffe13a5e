// The outbox as the view shows it: items read defensively from the
// program's answer, the countdown of each, and when to look again.

export interface OutboxItem {
  account_id: string;
  draft_id: string;
  subject: string;
  recipients: string;
  failed: boolean;
  last_error: string;
  send_at: string;
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

// Rows without a draft id cannot be keyed or acted on, so they are left out.
export function readOutbox(raw: unknown): OutboxItem[] {
  if (!Array.isArray(raw)) return [];
  const out: OutboxItem[] = [];
  for (const item of raw) {
    if (item === null || typeof item !== "object") continue;
    const r = item as Record<string, unknown>;
    const draftId = text(r.draft_id);
    if (draftId === "") continue;
    out.push({
      account_id: text(r.account_id),
      draft_id: draftId,
      subject: text(r.subject),
      recipients: text(r.recipients),
      failed: r.failed === true,
      last_error: text(r.last_error),
      send_at: text(r.send_at),
    });
  }
  return out;
}

// Milliseconds since the epoch, or null for an empty or unreadable time.
export function sendAtMs(item: Pick<OutboxItem, "send_at">): number | null {
  if (item.send_at === "") return null;
  const ms = Date.parse(item.send_at);
  return Number.isNaN(ms) ? null : ms;
}

export function secondsLeft(item: Pick<OutboxItem, "send_at">, nowMs: number): number {
  const at = sendAtMs(item);
  if (at === null) return 0;
  return Math.max(0, Math.ceil((at - nowMs) / 1000));
}

export function badgeText(item: Pick<OutboxItem, "send_at" | "failed">, nowMs: number): string {
  if (item.failed) return "Failed";
  const left = secondsLeft(item, nowMs);
  return left > 0 ? `Sending in ${left}s` : "Sending";
}

export function countText(count: number): string {
  return `${count} message${count === 1 ? "" : "s"} sending or waiting to retry`;
}

export const refetchAfterMs = 500;

// How long until the list should be read again: half a second after the
// earliest undo window ends, at once when that has passed; null when no
// item is waiting.
export function refetchDelay(items: readonly OutboxItem[], nowMs: number): number | null {
  let earliest: number | null = null;
  for (const item of items) {
    const at = sendAtMs(item);
    if (at !== null && (earliest === null || at < earliest)) earliest = at;
  }
  return earliest === null ? null : Math.max(0, earliest + refetchAfterMs - nowMs);
}

// How long until some countdown's whole seconds change, null when none is
// left to change. A tick set for that moment shows each second as it starts;
// a fixed one-second tick out of step with it skips a second whenever a busy
// page runs it a little late.
export function nextTickDelay(items: readonly OutboxItem[], nowMs: number): number | null {
  let next: number | null = null;
  for (const item of items) {
    const at = sendAtMs(item);
    if (at === null || at <= nowMs) continue;
    const delay = (at - nowMs) % 1000 || 1000;
    if (next === null || delay < next) next = delay;
  }
  return next;
}

export function hasCountdown(items: readonly OutboxItem[]): boolean {
  return items.some((item) => sendAtMs(item) !== null);
}
