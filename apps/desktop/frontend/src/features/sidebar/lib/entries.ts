// What the sidebar lists and counts, from the cached results.
import type { Folder } from "@/lib/types";

export type MailboxEntry = "outbox" | "inbox" | "snoozed";

// Outbox and Snoozed appear only while they hold something; All Inboxes
// always.
export function mailboxEntries(outboxCount: number, snoozedCount: number): MailboxEntry[] {
  const entries: MailboxEntry[] = [];
  if (outboxCount > 0) entries.push("outbox");
  entries.push("inbox");
  if (snoozedCount > 0) entries.push("snoozed");
  return entries;
}

// The count beside a folder: a Drafts folder counts the drafts it holds
// (they are never unread), every other folder its unread threads. Nothing
// is shown for zero.
export function folderBadge(folder: Pick<Folder, "role" | "unread_count" | "thread_count">): number | null {
  const count = folder.role === "drafts" ? folder.thread_count : folder.unread_count;
  return typeof count === "number" && count > 0 ? count : null;
}

export function countBadge(count: number | undefined): number | null {
  return typeof count === "number" && count > 0 ? count : null;
}
