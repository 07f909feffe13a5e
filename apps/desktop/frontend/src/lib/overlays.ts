// The app-level overlays that menu items, keys and other screens open: the
// command palette, the keyboard-shortcuts sheet, a thread's snooze menu and
// the custom snooze dialog. A tiny store, so the menu events, the keys and
// the screens share one state without a provider.
import { useSyncExternalStore } from "react";
import { Listeners } from "./listeners";
import type { AppSearch } from "./search-params";

export type Overlay = "palette" | "shortcuts" | "snooze-menu" | "custom-snooze";

// The thread a snooze overlay acts on.
export interface SnoozeTarget {
  threadId: string;
  accountId: string;
  viewedFolderId: string;
}

export interface OverlayPayload {
  target?: SnoozeTarget;
  // The thread is snoozed now, so "Unsnooze" is offered.
  snoozed?: boolean;
  // Where the snooze menu opens (the button that asked for it); without
  // one it opens near the top of the window.
  anchor?: Element | null;
}

type State = { open: Overlay | null; payload: OverlayPayload };

let state: State = { open: null, payload: {} };
const listeners = new Listeners();

function set(next: State) {
  state = next;
  listeners.notify();
}

export const overlays = {
  get: () => state,
  open: (overlay: Overlay, payload: OverlayPayload = {}) => set({ open: overlay, payload }),
  close: () => set({ open: null, payload: {} }),
  subscribe: listeners.subscribe,
};

export function useOverlay(): Overlay | null {
  return useSyncExternalStore(overlays.subscribe, () => overlays.get().open);
}

export function useOverlayState(): State {
  return useSyncExternalStore(overlays.subscribe, overlays.get);
}

// Something modal is on screen: a dialog, an alert or a menu.
export function modalShown(doc: Document = document): boolean {
  return doc.querySelector('[role="dialog"], [role="alertdialog"], [role="menu"]') !== null;
}

// The palette and the sheet open only over the plain window: not while the
// composer or the settings dialog is open, nor while any dialog, alert or
// menu is shown.
export function mayOpenOverlay(search: AppSearch, doc: Document = document): boolean {
  if (search.compose !== undefined || search.settings !== undefined) return false;
  return !modalShown(doc);
}
