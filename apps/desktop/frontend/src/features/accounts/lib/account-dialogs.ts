// The account dialogs that any screen may open: "Add account" (from the
// Accounts tab) and the password reconnect dialog (from the sidebar or the
// Accounts tab). The root layout renders them; this store is how the
// screens reach them without importing each other.
import { useSyncExternalStore } from "react";
import { Listeners } from "@/lib/listeners";
import type { Account } from "@/lib/types";

type State = { addAccount: boolean; reconnect: Account | null };

let state: State = { addAccount: false, reconnect: null };
const listeners = new Listeners();

function set(next: Partial<State>) {
  state = { ...state, ...next };
  listeners.notify();
}

export const accountDialogs = {
  get: () => state,
  openAddAccount: () => set({ addAccount: true }),
  closeAddAccount: () => set({ addAccount: false }),
  openReconnect: (account: Account) => set({ reconnect: account }),
  closeReconnect: () => set({ reconnect: null }),
  subscribe: listeners.subscribe,
};

export function useAccountDialogs(): State {
  return useSyncExternalStore(accountDialogs.subscribe, accountDialogs.get);
}

// An account reconnects with a password when it is IMAP or a Google
// account over IMAP; a Google API account is the one whose Google grant
// can be revoked.
export const reconnectsWithPassword = (a: Pick<Account, "kind" | "transport">) =>
  a.kind === "imap" || (a.kind === "gmail" && a.transport === "imap");
export const isGoogleApiAccount = (a: Pick<Account, "kind" | "transport">) => a.kind === "gmail" && a.transport !== "imap";
