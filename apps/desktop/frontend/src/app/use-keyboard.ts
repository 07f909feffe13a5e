// The page-wide key handler: every binding of the shortcut table with the
// conditions under which it acts. Keys typed inside a message frame arrive
// here as the same key events.
import { useEffect, useRef } from "react";
import { conversationHooks } from "@/features/thread-view";
import { useCommands, type CommandState } from "@/features/palette";
import { inArrowWidget, inDialog, isTextField } from "@/lib/key-context";
import { watchKeyboardMode } from "@/lib/keyboard-mode";
import { modalShown, overlays } from "@/lib/overlays";
import { findCommand, isSingleKey, isStrayKey, type CommandId } from "@/lib/shortcuts";

interface Focus {
  text: boolean;
  dialog: boolean;
  modal: boolean;
  widget: boolean;
}

// Whether a command may act now, beyond the single-key rule.
export function allowed(id: CommandId, key: string, s: CommandState, f: Focus): boolean {
  const overlayFree = !s.composerOpen && !s.settingsOpen && !f.modal;
  switch (id) {
    case "next":
    case "previous":
      return !(key.startsWith("Arrow") && f.widget);
    case "reply":
    case "replyAll":
      return !!s.open && !s.composerOpen;
    case "forwardMessage":
    case "archive":
    case "delete":
    case "markUnread":
    case "snooze":
      return !!s.open;
    case "print":
      return !!s.open && !s.composerOpen;
    case "search":
      return s.searchBoxShown;
    case "sheet":
    case "palette":
      return overlayFree;
    case "undo":
    case "redo":
      return !f.text && !f.dialog;
    // Only a text field keeps Ctrl+B (bold in the composer); a dialog's
    // buttons and lists do not need it.
    case "sidebar":
      return !f.text;
    case "settings":
      return !s.composerOpen && !s.settingsOpen && !f.dialog && document.querySelector('[role="dialog"], [role="alertdialog"]') === null;
    case "markAllRead":
      return s.listShown && !s.snoozedList && !s.searchActive;
    default:
      return true;
  }
}

export function useKeyboard() {
  const commands = useCommands();
  const latest = useRef(commands);
  latest.current = commands;

  // The conversation's snooze button opens the same menu as B.
  useEffect(() => {
    conversationHooks.snooze = (threadId, anchor) => {
      const t = latest.current.state().open;
      if (t?.threadId === threadId) overlays.open("snooze-menu", { target: t, snoozed: t.snoozed, anchor });
    };
    return () => {
      conversationHooks.snooze = undefined;
    };
  }, []);

  useEffect(() => watchKeyboardMode(), []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.isComposing) return;
      const focused = document.activeElement;
      const f: Focus = {
        text: isTextField(focused),
        dialog: inDialog(focused),
        modal: modalShown(),
        widget: inArrowWidget(focused),
      };
      const hit = findCommand(e);
      if (!hit) {
        if (!f.text && isStrayKey(e)) e.preventDefault();
        return;
      }
      const { shortcut, combo } = hit;
      const single = isSingleKey(combo);
      if (single && (f.text || f.dialog)) return;
      // The Ctrl combinations are the page's even where nothing happens,
      // except that a text field keeps its own undo, redo and bold.
      const textOwns = f.text && (shortcut.id === "undo" || shortcut.id === "redo" || shortcut.id === "sidebar");
      if (!single && !textOwns) e.preventDefault();
      const { state, run } = latest.current;
      const s = state();
      if (!allowed(shortcut.id, combo.key, s, f)) {
        if (single && isStrayKey(e)) e.preventDefault();
        return;
      }
      e.preventDefault();
      const t = s.open;
      switch (shortcut.id) {
        case "reply":
        case "replyAll":
        case "forwardMessage":
        case "archive":
        case "delete":
        case "markUnread":
        case "print":
          if (t) run[shortcut.id](t);
          break;
        case "snooze":
          if (t) run.snoozeMenu(t);
          break;
        case "markAllRead":
          run.markAllRead(s);
          break;
        case "settings":
          run.settings("general");
          break;
        case "palette":
        case "sheet":
          if (overlays.get().open === null) run[shortcut.id]();
          break;
        case "next":
        case "previous":
        case "nextUnread":
        case "previousUnread":
        case "search":
        case "back":
        case "forward":
        case "newMessage":
        case "undo":
        case "redo":
        case "refreshAll":
        case "sidebar":
          run[shortcut.id]();
          break;
        default:
          break;
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
