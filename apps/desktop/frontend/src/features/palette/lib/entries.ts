// The palette's entries for what is on screen now: the root page's
// commands, folders and search, the move page and the snooze page.
import type { CommandState, OpenThread } from "./commands";
import { hintText, type CommandId } from "@/lib/shortcuts";
import { snoozeChoices } from "@/lib/snooze-choices";
import type { Folder, SidebarData } from "@/lib/types";
import type { Rankable } from "./filter";

export type Page = "root" | "move" | "snooze";

export interface Entry extends Rankable {
  id: string;
  hint?: string;
  // Opens another page instead of closing the palette.
  page?: Page;
  // A folder entry's role, for its icon.
  role?: string;
  act?: () => void;
}

export interface EntryActions {
  reply: (t: OpenThread) => void;
  replyAll: (t: OpenThread) => void;
  forwardMessage: (t: OpenThread) => void;
  archive: (t: OpenThread) => void;
  delete: (t: OpenThread) => void;
  move: (t: OpenThread, folderId: string) => void;
  markRead: (t: OpenThread) => void;
  markUnread: (t: OpenThread) => void;
  snooze: (t: OpenThread, wakeAt: Date) => void;
  unsnooze: (t: OpenThread) => void;
  customSnooze: (t: OpenThread) => void;
  print: (t: OpenThread) => void;
  exportPdf: (t: OpenThread) => void;
  undo: () => void;
  redo: () => void;
  search: () => void;
  searchFor: (text: string) => void;
  newMessage: () => void;
  markAllRead: (s: CommandState) => void;
  refreshAll: () => void;
  next: () => void;
  previous: () => void;
  nextUnread: () => void;
  previousUnread: () => void;
  toggleUnreadOnly: () => void;
  openFolder: (id: string) => void;
  openPath: (to: "/inbox" | "/outbox" | "/snoozed") => void;
  sheet: () => void;
  settings: (tab?: "general" | "signatures" | "accounts" | "folders" | "network" | "update") => void;
  quit: () => void;
}

export interface RootInputs {
  state: CommandState;
  undoName?: string;
  redoName?: string;
  outboxCount: number;
  snoozedCount: number;
  text: string;
}

const moveRoles = new Set(["custom", "inbox", "spam", "archive", "trash"]);

export function moveTargets(sidebar: SidebarData | undefined, accountId: string): Folder[] {
  const account = sidebar?.accounts.find((a) => a.account.id === accountId);
  return (account?.folders ?? []).filter((f) => moveRoles.has(f.role));
}

// After the current folder in sidebar order, wrapping around: the first
// folder other than Drafts with unread threads.
export function nextUnreadFolder(sidebar: SidebarData | undefined, currentId: string | undefined): Folder | undefined {
  const all = (sidebar?.accounts ?? []).flatMap((a) => a.folders ?? []);
  const at = currentId ? all.findIndex((f) => f.id === currentId) : -1;
  for (let i = 1; i <= all.length; i++) {
    const f = all[(at + i + all.length) % all.length]!;
    if (f.id === currentId) continue;
    if (f.role !== "drafts" && f.unread_count > 0) return f;
  }
  return undefined;
}

const cmd = (id: string, value: string, act: () => void, more: Partial<Entry> = {}): Entry => ({
  id,
  value,
  kind: "command",
  act,
  ...more,
});
const hint = (id: CommandId) => ({ hint: hintText(id) });

export function rootEntries(inp: RootInputs, a: EntryActions): Entry[] {
  const s = inp.state;
  const t = s.open;
  const out: Entry[] = [];
  if (t) {
    out.push(
      cmd("reply", "Reply", () => a.reply(t), hint("reply")),
      cmd("reply-all", "Reply all", () => a.replyAll(t), hint("replyAll")),
      cmd("forward", "Forward", () => a.forwardMessage(t), hint("forwardMessage")),
      cmd("archive", "Archive", () => a.archive(t), hint("archive")),
      cmd("delete", "Delete", () => a.delete(t), hint("delete")),
    );
    if (moveTargets(s.sidebar, t.accountId).length > 0) out.push(cmd("move", "Move to...", () => undefined, { page: "move" }));
    out.push(cmd("snooze", "Snooze...", () => undefined, { page: "snooze", ...hint("snooze") }));
    out.push(
      t.unread
        ? cmd("mark-read", "Mark read", () => a.markRead(t))
        : cmd("mark-unread", "Mark unread", () => a.markUnread(t), hint("markUnread")),
      cmd("print", "Print", () => a.print(t), hint("print")),
      cmd("export-pdf", "Export as PDF…", () => a.exportPdf(t)),
    );
  }
  if (inp.undoName) out.push(cmd("undo", `Undo ${inp.undoName}`, a.undo, hint("undo")));
  if (inp.redoName) out.push(cmd("redo", `Redo ${inp.redoName}`, a.redo, hint("redo")));
  if (s.searchBoxShown) out.push(cmd("search", "Search", a.search, { keywords: ["Find"], ...hint("search") }));
  out.push(cmd("new-message", "New message", a.newMessage, hint("newMessage")));
  if (s.listShown && !s.snoozedList && !s.searchActive) {
    let name: string | undefined;
    if (s.folder) {
      const f = s.sidebar?.accounts.flatMap((x) => x.folders ?? []).find((x) => x.id === s.folder!.id);
      if ((f?.unread_count ?? 0) > 0) name = s.folder.name;
    } else if (s.path.startsWith("/inbox") && (s.sidebar?.all_inboxes_unread ?? 0) > 0) {
      name = "All Inboxes";
    }
    if (name) out.push(cmd("mark-all-read", `Mark all as read in ${name}`, () => a.markAllRead(s), hint("markAllRead")));
  }
  out.push(cmd("refresh", "Refresh all accounts", a.refreshAll, hint("refreshAll")));
  if (s.listShown) {
    out.push(
      cmd("next", "Next message", a.next, { hint: "J" }),
      cmd("previous", "Previous message", a.previous, { hint: "K" }),
      cmd("next-unread", "Next unread", a.nextUnread, hint("nextUnread")),
      cmd("previous-unread", "Previous unread", a.previousUnread, hint("previousUnread")),
    );
    if (!s.snoozedList && !s.searchActive) {
      out.push(
        s.search.unread
          ? cmd("unread-only", "Show all messages", a.toggleUnreadOnly, { keywords: ["Filter"] })
          : cmd("unread-only", "Show unread only", a.toggleUnreadOnly, { keywords: ["Filter"] }),
      );
    }
  }
  const nextFolder = nextUnreadFolder(s.sidebar, s.folder?.id);
  if (nextFolder) out.push(cmd("next-unread-folder", "Open next unread folder", () => a.openFolder(nextFolder.id)));
  out.push(cmd("all-inboxes", "All Inboxes", () => a.openPath("/inbox")));
  if (inp.outboxCount > 0) out.push(cmd("outbox", "Outbox", () => a.openPath("/outbox")));
  if (inp.snoozedCount > 0) out.push(cmd("snoozed", "Snoozed", () => a.openPath("/snoozed")));
  for (const acc of s.sidebar?.accounts ?? []) {
    for (const f of acc.folders ?? []) {
      out.push({
        id: `folder:${f.id}`,
        value: `Open folder ${acc.account.email} / ${f.name}`,
        keywords: [f.name, acc.account.email, "Open folder"],
        kind: "folder",
        role: f.role,
        act: () => a.openFolder(f.id),
      });
    }
  }
  out.push(cmd("shortcuts", "Keyboard shortcuts", a.sheet, { keywords: ["Hotkeys", "Keys"], ...hint("sheet") }));
  out.push(cmd("settings", "Settings", () => a.settings("general"), { keywords: ["Preferences"], ...hint("settings") }));
  for (const [tab, name] of [
    ["signatures", "Signatures"],
    ["accounts", "Accounts"],
    ["folders", "Folders"],
    ["network", "Network"],
    ["update", "Update"],
  ] as const) {
    out.push(cmd(`settings:${tab}`, `Settings: ${name}`, () => a.settings(tab)));
  }
  out.push(cmd("quit", "Quit Varlo", a.quit, hint("quit")));
  const text = inp.text.trim();
  if (text !== "") {
    out.push({ id: "search-mail", value: `Search mail for “${text}”`, kind: "search", act: () => a.searchFor(text) });
  }
  return out;
}

export function moveEntries(s: CommandState, a: EntryActions): Entry[] {
  const t = s.open;
  if (!t) return [];
  return moveTargets(s.sidebar, t.accountId).map((f) => ({
    id: `move:${f.id}`,
    value: f.name,
    kind: "command" as const,
    role: f.role,
    act: () => (f.role === "archive" ? a.archive(t) : f.role === "trash" ? a.delete(t) : a.move(t, f.id)),
  }));
}

export function snoozeEntries(s: CommandState, a: EntryActions, now: Date, hour12: boolean): Entry[] {
  const t = s.open;
  if (!t) return [];
  const out: Entry[] = snoozeChoices(now, hour12).map((c) => ({
    id: `snooze:${c.id}`,
    value: c.label,
    keywords: [c.target],
    hint: c.target,
    kind: "command" as const,
    act: () => a.snooze(t, c.wakeAt),
  }));
  out.push(cmd("snooze:custom", "Custom...", () => a.customSnooze(t)));
  if (t.snoozed) out.push(cmd("unsnooze", "Unsnooze", () => a.unsnooze(t)));
  return out;
}
