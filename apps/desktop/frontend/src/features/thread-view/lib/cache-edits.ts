// Optimistic edits of cached results while a draft is discarded.
import type { ThreadDetail } from "./types";

export function withoutMessage(detail: ThreadDetail, messageId: string): ThreadDetail {
  const messages = (detail.messages ?? []).filter((m) => m.message.id !== messageId);
  if (messages.length === (detail.messages ?? []).length) return detail;
  return {
    ...detail,
    thread: { ...detail.thread, message_count: Math.max(0, detail.thread.message_count - 1) },
    messages,
  };
}
