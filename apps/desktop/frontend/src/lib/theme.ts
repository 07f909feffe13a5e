// The light/dark choice. It is kept in local storage so the next start
// paints in the right theme before the program has answered; the setting in
// the program stays the source of truth and the theme follower copies it
// here.
import type { ThemeSetting } from "./types";

export const themeStorageKey = "varlo.theme";
const darkQuery = "(prefers-color-scheme: dark)";

export function parseTheme(value: unknown): ThemeSetting {
  return value === "light" || value === "dark" || value === "system" ? value : "system";
}

export function isThemeSetting(value: unknown): value is ThemeSetting {
  return value === "light" || value === "dark" || value === "system";
}

// Storage can be missing or refuse access (a private window, a policy); both
// read as "system".
export function readStoredTheme(storage: () => Storage | null = () => window.localStorage): ThemeSetting {
  try {
    return parseTheme(storage()?.getItem(themeStorageKey));
  } catch {
    return "system";
  }
}

export function storeTheme(theme: ThemeSetting, storage: () => Storage | null = () => window.localStorage): void {
  try {
    storage()?.setItem(themeStorageKey, theme);
  } catch {
    // The theme still applies for this run.
  }
}

export function resolvesDark(theme: ThemeSetting, systemDark: boolean): boolean {
  return theme === "dark" || (theme === "system" && systemDark);
}

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(darkQuery).matches;
}

// The switch itself is not animated: controls that fade their colours on
// hover would otherwise cross-fade from one theme to the other while the
// rest of the page has already changed, and half-way their text is
// unreadable on its background.
export function applyTheme(theme: ThemeSetting, root: HTMLElement = document.documentElement, systemDark = systemPrefersDark()): void {
  const dark = resolvesDark(theme, systemDark);
  const switching = root.classList.contains("dark") !== dark;
  if (switching) root.classList.add("theme-switching");
  root.classList.toggle("dark", dark);
  root.style.colorScheme = dark ? "dark" : "light";
  if (switching) {
    // Layout now resolves the new colours while transitions are off.
    void root.offsetWidth;
    root.classList.remove("theme-switching");
  }
}

// Re-applies the stored choice whenever the system switches between light
// and dark; matters only while that choice is "system".
export function followSystemTheme(): () => void {
  if (typeof window.matchMedia !== "function") return () => undefined;
  const media = window.matchMedia(darkQuery);
  const onChange = () => applyTheme(readStoredTheme(), document.documentElement, media.matches);
  media.addEventListener("change", onChange);
  return () => media.removeEventListener("change", onChange);
}
