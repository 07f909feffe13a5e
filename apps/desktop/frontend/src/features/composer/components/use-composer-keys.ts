// The composer's own keys, read from the shortcut table: send, save as
// draft and close. They act inside the dialog only, before the editor or a
// field sees them.
import type { KeyboardEvent as ReactKeyboardEvent, RefObject } from "react";
import { isPressed } from "@/lib/shortcuts";
import type { DraftActions } from "./use-draft-actions";
import type { DraftState } from "./use-draft";

export function useComposerKeys(latest: DraftState["latest"], actions: DraftActions, content: RefObject<HTMLDivElement | null>) {
  const onKeyDownCapture = (e: ReactKeyboardEvent) => {
    const act = isPressed("send", e) ? actions.send : isPressed("saveDraft", e) ? actions.saveAndClose : null;
    if (!act) return;
    e.preventDefault();
    e.stopPropagation();
    if (e.repeat || latest.current.busy) return;
    void act();
  };

  // The dialog hears Escape first; the composer decides what it does.
  const onEscapeKeyDown = (e: KeyboardEvent) => {
    e.preventDefault();
    if (!isPressed("closeComposer", e)) return;
    // Escape first closes the recipient suggestions.
    if (content.current?.querySelector('[role="listbox"]')) return;
    actions.close();
  };

  return { onKeyDownCapture, onEscapeKeyDown };
}
