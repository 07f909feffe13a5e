// While the user drives the list with keys, the row under a resting pointer
// must not look selected: a key pressed outside a text field hides the hover
// highlight until the pointer really moves. Rows scrolling under a still
// pointer fire mouse moves at the same place; those do not count.
import { isTextField } from "./key-context";

export const keyboardModeClass = "keyboard-mode";

export function watchKeyboardMode(win: Window = window): () => void {
  const root = win.document.documentElement;
  let at: { x: number; y: number } | null = null;
  const onKey = (e: KeyboardEvent) => {
    if (e.isComposing || isTextField(win.document.activeElement)) return;
    root.classList.add(keyboardModeClass);
  };
  const onMove = (e: MouseEvent) => {
    const moved = !at || at.x !== e.screenX || at.y !== e.screenY;
    at = { x: e.screenX, y: e.screenY };
    if (moved) root.classList.remove(keyboardModeClass);
  };
  win.addEventListener("keydown", onKey, true);
  win.addEventListener("mousemove", onMove, true);
  return () => {
    win.removeEventListener("keydown", onKey, true);
    win.removeEventListener("mousemove", onMove, true);
    root.classList.remove(keyboardModeClass);
  };
}
