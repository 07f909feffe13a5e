// The one table of keyboard shortcuts. The key handler, the palette's key
// hints and the shortcuts sheet all read it, so they cannot disagree.
//
// Ctrl stands in for the Command key and Alt for Option. Where a desktop
// takes a binding for itself (GNOME opens a terminal on Ctrl+Alt+T) the
// binding stays and a free alternative is added beside it.

export interface Combo {
  // KeyboardEvent.key; letters in lower case.
  key: string;
  ctrl?: boolean;
  shift?: boolean;
  alt?: boolean;
  // Ctrl together with the Super/Meta key.
  meta?: boolean;
  // Listed by the handler but not shown in the sheet.
  hidden?: boolean;
}

export type Section = "Navigate" | "Message" | "Composer" | "Mail";

export type CommandId =
  | "next"
  | "previous"
  | "nextUnread"
  | "previousUnread"
  | "search"
  | "leaveSearch"
  | "back"
  | "forward"
  | "palette"
  | "sheet"
  | "reply"
  | "replyAll"
  | "forwardMessage"
  | "archive"
  | "delete"
  | "markUnread"
  | "snooze"
  | "find"
  | "findNext"
  | "findPrevious"
  | "findBoxNext"
  | "findBoxPrevious"
  | "closeFind"
  | "print"
  | "send"
  | "saveDraft"
  | "closeComposer"
  | "newMessage"
  | "undo"
  | "redo"
  | "markAllRead"
  | "refreshAll"
  | "settings"
  | "sidebar"
  | "quit";

// Who acts on the keys: the page-wide handler, or a screen that handles
// them itself (the search box, the conversation's find bar, the composer,
// the shell's menu). Those rows are here for the sheet and the palette.
export type Handler = "page" | "own";

export interface Shortcut {
  id: CommandId;
  label: string;
  section?: Section;
  combos: Combo[];
  // The combo the palette shows beside the command.
  hint?: number;
  handler: Handler;
}

const k = (key: string, more: Omit<Combo, "key"> = {}): Combo => ({ key, ...more });

export const shortcuts: Shortcut[] = [
  { id: "next", label: "Next message", section: "Navigate", combos: [k("j"), k("ArrowDown")], handler: "page" },
  { id: "previous", label: "Previous message", section: "Navigate", combos: [k("k"), k("ArrowUp")], handler: "page" },
  { id: "nextUnread", label: "Next unread", section: "Navigate", combos: [k("n")], handler: "page" },
  { id: "previousUnread", label: "Previous unread", section: "Navigate", combos: [k("n", { shift: true })], handler: "page" },
  { id: "search", label: "Search", section: "Navigate", combos: [k("/"), k("f", { ctrl: true, alt: true })], handler: "page" },
  {
    id: "leaveSearch",
    label: "Leave search box",
    section: "Navigate",
    combos: [k("Enter"), k("ArrowDown"), k("Escape")],
    handler: "own",
  },
  { id: "back", label: "Back", section: "Navigate", combos: [k("[", { ctrl: true })], handler: "page" },
  { id: "forward", label: "Forward", section: "Navigate", combos: [k("]", { ctrl: true })], handler: "page" },
  { id: "palette", label: "Command palette", section: "Navigate", combos: [k("k", { ctrl: true })], handler: "page" },
  { id: "sheet", label: "Keyboard shortcuts", section: "Navigate", combos: [k("?")], handler: "page" },

  { id: "reply", label: "Reply", section: "Message", combos: [k("r"), k("r", { ctrl: true })], hint: 1, handler: "page" },
  {
    id: "replyAll",
    label: "Reply all",
    section: "Message",
    combos: [k("a"), k("r", { ctrl: true, shift: true })],
    hint: 1,
    handler: "page",
  },
  { id: "forwardMessage", label: "Forward", section: "Message", combos: [k("f")], handler: "page" },
  { id: "archive", label: "Archive", section: "Message", combos: [k("e")], handler: "page" },
  { id: "delete", label: "Delete", section: "Message", combos: [k("Backspace"), k("Delete", { hidden: true })], handler: "page" },
  { id: "markUnread", label: "Mark unread", section: "Message", combos: [k("u")], handler: "page" },
  { id: "snooze", label: "Snooze", section: "Message", combos: [k("b")], handler: "page" },
  { id: "find", label: "Find in conversation", section: "Message", combos: [k("f", { ctrl: true })], handler: "own" },
  { id: "findNext", label: "Next match", combos: [k("g", { ctrl: true })], handler: "own" },
  { id: "findPrevious", label: "Previous match", combos: [k("g", { ctrl: true, shift: true })], handler: "own" },
  // In the find box only: Enter elsewhere belongs to what has the focus.
  { id: "findBoxNext", label: "Next match", combos: [k("Enter")], handler: "own" },
  { id: "findBoxPrevious", label: "Previous match", combos: [k("Enter", { shift: true })], handler: "own" },
  { id: "closeFind", label: "Close find", combos: [k("Escape")], handler: "own" },
  { id: "print", label: "Print", section: "Message", combos: [k("p", { ctrl: true })], handler: "page" },

  {
    id: "send",
    label: "Send",
    section: "Composer",
    combos: [k("Enter", { ctrl: true }), k("d", { ctrl: true, shift: true })],
    handler: "own",
  },
  { id: "saveDraft", label: "Save as draft", section: "Composer", combos: [k("s", { ctrl: true })], handler: "own" },
  // Kept out of the sheet: Escape closing a dialog goes without saying.
  { id: "closeComposer", label: "Close the composer", combos: [k("Escape")], handler: "own" },

  { id: "newMessage", label: "New message", section: "Mail", combos: [k("n", { ctrl: true })], handler: "page" },
  { id: "undo", label: "Undo", section: "Mail", combos: [k("z", { ctrl: true })], handler: "page" },
  { id: "redo", label: "Redo", section: "Mail", combos: [k("z", { ctrl: true, shift: true })], handler: "page" },
  {
    id: "markAllRead",
    label: "Mark all as read",
    section: "Mail",
    // Ctrl+Alt+T opens a terminal on GNOME; Ctrl+Shift+A is free.
    combos: [k("t", { ctrl: true, alt: true }), k("a", { ctrl: true, shift: true })],
    handler: "page",
  },
  { id: "refreshAll", label: "Refresh all accounts", section: "Mail", combos: [k("n", { ctrl: true, shift: true })], handler: "page" },
  { id: "settings", label: "Settings", section: "Mail", combos: [k(",", { ctrl: true })], handler: "page" },
  {
    id: "sidebar",
    label: "Show or hide the sidebar",
    combos: [k("b", { ctrl: true }), k("b", { ctrl: true, meta: true })],
    handler: "page",
  },
  { id: "quit", label: "Quit Varlo", combos: [k("q", { ctrl: true })], handler: "own" },
];

export const shortcutById = new Map(shortcuts.map((s) => [s.id, s]));

export const sections: Section[] = ["Navigate", "Message", "Composer", "Mail"];

// ---- what a key press is ----

export interface KeyPress {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

// The letter a key press stands for: with Alt held some layouts type
// another character, so letters fall back to the physical key.
function pressedKey(e: KeyPress): string {
  if (e.key.length === 1) {
    const lower = e.key.toLowerCase();
    if (/^[a-z]$/.test(lower)) return lower;
    if ((e.altKey || e.ctrlKey) && e.code && /^Key[A-Z]$/.test(e.code)) return e.code.slice(3).toLowerCase();
    return e.key;
  }
  return e.key;
}

const isLetter = (key: string) => /^[a-z]$/.test(key);

// Whether a combo without Ctrl is a single key: it then needs no text
// field in focus and no dialog around it.
export function isSingleKey(c: Combo): boolean {
  return !c.ctrl;
}

export function matches(c: Combo, e: KeyPress): boolean {
  if (pressedKey(e) !== c.key) return false;
  if (c.ctrl) {
    // Ctrl (or Super on a desktop that passes it on) is the command key;
    // Ctrl+Super is its own combo.
    if (c.meta) return e.ctrlKey && e.metaKey && !e.altKey && e.shiftKey === !!c.shift;
    if (!(e.ctrlKey || e.metaKey) || (e.ctrlKey && e.metaKey)) return false;
    return e.altKey === !!c.alt && e.shiftKey === !!c.shift;
  }
  if (e.ctrlKey || e.metaKey || e.altKey) return false;
  // Letters and the named keys need Shift exactly as given; a symbol such as
  // "?" already carries the Shift it takes to type it.
  if (isLetter(c.key) || c.key.length > 1) return e.shiftKey === !!c.shift;
  return true;
}

export function findCommand(e: KeyPress, handler: Handler = "page"): { shortcut: Shortcut; combo: Combo } | null {
  for (const s of shortcuts) {
    if (s.handler !== handler) continue;
    for (const c of s.combos) if (matches(c, e)) return { shortcut: s, combo: c };
  }
  return null;
}

// Whether a key press is one of the command's combos, for a screen that
// handles its own keys.
export function isPressed(id: CommandId, e: KeyPress): boolean {
  return shortcutById.get(id)?.combos.some((c) => matches(c, e)) ?? false;
}

// Any other printable key pressed with no text field in focus does nothing.
export function isStrayKey(e: KeyPress): boolean {
  return e.key.length === 1 && e.key !== " " && !e.ctrlKey && !e.metaKey && !e.altKey;
}

// ---- how keys are shown ----

const names: Record<string, string> = {
  ArrowDown: "↓",
  ArrowUp: "↑",
  Backspace: "Backspace",
  Delete: "Delete",
  Enter: "Enter",
  Escape: "Esc",
};

// A key cap on a button is short: Enter is its arrow there.
const capNames: Record<string, string> = { ...names, Enter: "↵" };

export function comboText(c: Combo): string {
  return showCombo(c, names);
}

function showCombo(c: Combo, keyNames: Record<string, string>): string {
  const parts: string[] = [];
  if (c.ctrl) parts.push("Ctrl");
  if (c.meta) parts.push("Super");
  if (c.alt) parts.push("Alt");
  if (c.shift) parts.push("Shift");
  const key = keyNames[c.key] ?? (c.key.length === 1 ? c.key.toUpperCase() : c.key);
  parts.push(key);
  return parts.join("+");
}

export function hintText(id: CommandId): string | undefined {
  const s = shortcutById.get(id);
  const c = s?.combos[s.hint ?? 0];
  return c ? comboText(c) : undefined;
}

export function capText(id: CommandId): string | undefined {
  const s = shortcutById.get(id);
  const c = s?.combos[s.hint ?? 0];
  return c ? showCombo(c, capNames) : undefined;
}

export function sheetRows(section: Section): { label: string; keys: string[] }[] {
  return shortcuts
    .filter((s) => s.section === section)
    .map((s) => ({ label: s.label, keys: s.combos.filter((c) => !c.hidden).map(comboText) }));
}
