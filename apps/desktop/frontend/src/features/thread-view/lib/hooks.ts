// Where the conversation pane hands over to screens built elsewhere: the
// snooze menu and a new message to an address. Each is filled in by the
// screen that owns it; until then its control is disabled.
import type { Address } from "./types";

export interface ConversationHooks {
  snooze?: (threadId: string, anchor: HTMLElement) => void;
  newMessage?: (accountId: string, to: Address) => void;
}

export const conversationHooks: ConversationHooks = {};
