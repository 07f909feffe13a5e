// The find keys anywhere in the window while a conversation is open.
import { useEffect } from "react";
import { isTextField } from "@/lib/key-context";
import { isPressed } from "@/lib/shortcuts";

// A dialog or menu keeps the keys for itself.
function dialogOpen(): boolean {
  return document.querySelector('[role="dialog"], [role="alertdialog"], [role="menu"]') !== null;
}

export function useFindKeys({
  open,
  openFind,
  onStep,
  close,
}: {
  open: boolean;
  openFind: () => void;
  onStep: (dir: 1 | -1) => void;
  close: () => void;
}) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.isComposing) return;
      if (isPressed("find", e)) {
        if (dialogOpen()) return;
        e.preventDefault();
        openFind();
      } else if (open && (isPressed("findNext", e) || isPressed("findPrevious", e))) {
        if (dialogOpen()) return;
        e.preventDefault();
        onStep(isPressed("findPrevious", e) ? -1 : 1);
      } else if (open && isPressed("closeFind", e)) {
        if (dialogOpen()) return;
        // Escape in another field is that field's own.
        const focus = document.activeElement;
        if (isTextField(focus, { pickers: true }) && !focus?.closest("[data-find-bar]")) return;
        e.preventDefault();
        close();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, openFind, onStep, close]);
}
