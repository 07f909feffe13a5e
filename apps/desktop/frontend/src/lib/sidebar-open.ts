// Whether the sidebar column is shown or collapsed off-canvas. The keyboard
// (and anything else) toggles it here; the choice lives in the cookie
// "sidebar_state" for a week.
import { useSyncExternalStore } from "react";
import { Listeners } from "./listeners";

const cookieName = "sidebar_state";
const maxAgeSeconds = 7 * 24 * 60 * 60;

export function readSidebarCookie(cookie: string): boolean {
  for (const part of cookie.split(";")) {
    const [name, value] = part.trim().split("=");
    if (name === cookieName) return value !== "false";
  }
  return true;
}

function readCookie(): boolean {
  try {
    return readSidebarCookie(document.cookie);
  } catch {
    return true;
  }
}

let open: boolean | null = null;
const listeners = new Listeners();

function current(): boolean {
  if (open === null) open = readCookie();
  return open;
}

function set(next: boolean) {
  open = next;
  try {
    document.cookie = `${cookieName}=${next}; path=/; max-age=${maxAgeSeconds}; SameSite=Strict`;
  } catch {
    // a page without cookies keeps the state for this run only
  }
  listeners.notify();
}

export const sidebarOpen = {
  get: current,
  set,
  toggle: () => set(!current()),
  subscribe: listeners.subscribe,
};

export function useSidebarOpen(): boolean {
  return useSyncExternalStore(sidebarOpen.subscribe, sidebarOpen.get);
}
