// The optimistic edits of cached results: pure functions from a cache key
// and its value to the value as it should look once the change has landed.
// Each returns the very same value when it has nothing to change, so edits
// can be applied again to every result that lands without piling up.
import type { QueryKey } from "@tanstack/react-query";
import type { SidebarData, ThreadListKey } from "@/lib/types";

export type Edit = (key: QueryKey, value: unknown) => unknown;

interface Row {
  id: string;
  unread?: boolean;
}

function listKeyOf(key: QueryKey): ThreadListKey | undefined {
  if (key[0] !== "threads" || key[1] === null || typeof key[1] !== "object") return undefined;
  return key[1] as ThreadListKey;
}

function isLocalSearch(key: QueryKey): boolean {
  return key[0] === "search" && key[1] === "local" && key[2] !== "count";
}

function mapRows(value: unknown, fn: (rows: Row[]) => Row[]): unknown {
  if (Array.isArray(value)) {
    const next = fn(value as Row[]);
    return next === value ? value : next;
  }
  // A paged search result keeps its rows under "rows".
  if (value !== null && typeof value === "object" && Array.isArray((value as { rows?: unknown }).rows)) {
    const rows = (value as { rows: Row[] }).rows;
    const next = fn(rows);
    return next === rows ? value : { ...value, rows: next };
  }
  return value;
}

export function withoutThread(value: unknown, threadId: string): unknown {
  return mapRows(value, (rows) => (rows.some((r) => r?.id === threadId) ? rows.filter((r) => r?.id !== threadId) : rows));
}

function withUnread(value: unknown, pick: (r: Row) => boolean, unread: boolean): unknown {
  return mapRows(value, (rows) =>
    rows.some((r) => r && pick(r) && r.unread !== unread) ? rows.map((r) => (r && pick(r) && r.unread !== unread ? { ...r, unread } : r)) : rows,
  );
}

export interface FolderRoles {
  roleOf(folderId: string): string | undefined;
}

export function folderRoles(sidebar: SidebarData | undefined): FolderRoles {
  const roles = new Map<string, string>();
  for (const entry of sidebar?.accounts ?? []) for (const f of entry.folders ?? []) roles.set(f.id, f.role);
  return { roleOf: (id) => roles.get(id) };
}

// Archive, delete and move. `destination` is the folder the thread lands in
// when that is known ("" otherwise): the move's folder, or for archive and
// delete the viewed folder when it is itself the Archive or Trash.
export function moveEdit(p: { threadId: string; viewedFolderId: string; destination: string; destinationIsInbox: boolean }): Edit {
  return (key, value) => {
    if (key[0] === "snoozed") return withoutThread(value, p.threadId);
    const list = listKeyOf(key);
    if (!list) return value;
    if (list.all_inboxes) return p.destinationIsInbox ? value : withoutThread(value, p.threadId);
    if (list.folder_id !== "" && list.folder_id === p.viewedFolderId && list.folder_id !== p.destination) {
      return withoutThread(value, p.threadId);
    }
    return value;
  };
}

// The destination of a move, and whether it is an inbox.
export function moveDestination(
  kind: "archive" | "trash" | "move",
  viewedFolderId: string,
  folderId: string,
  roles: FolderRoles,
): { destination: string; destinationIsInbox: boolean } {
  let destination = "";
  if (kind === "move") destination = folderId;
  else if (viewedFolderId !== "" && roles.roleOf(viewedFolderId) === kind) destination = viewedFolderId;
  return { destination, destinationIsInbox: destination !== "" && roles.roleOf(destination) === "inbox" };
}

export function snoozeEdit(threadId: string, roles: FolderRoles): Edit {
  return (key, value) => {
    const list = listKeyOf(key);
    if (!list) return value;
    const role = list.folder_id ? roles.roleOf(list.folder_id) : undefined;
    if (list.all_inboxes || role === "inbox" || role === "archive") return withoutThread(value, threadId);
    return value;
  };
}

export function unsnoozeEdit(threadId: string): Edit {
  return (key, value) => (key[0] === "snoozed" ? withoutThread(value, threadId) : value);
}

interface Conversation {
  thread: { id: string; unread: boolean };
  messages: { message: { unread?: boolean; folder_ids?: string[] | null } }[] | null;
}

function conversationWithUnread(value: unknown, unread: boolean): unknown {
  const c = value as Conversation | undefined;
  if (!c || typeof c !== "object" || !c.thread) return value;
  const messages = c.messages ?? [];
  if (c.thread.unread === unread && messages.every((m) => m.message.unread === unread)) return value;
  return {
    ...c,
    thread: { ...c.thread, unread },
    messages: c.messages === null ? null : messages.map((m) => (m.message.unread === unread ? m : { ...m, message: { ...m.message, unread } })),
  };
}

// Mark read and mark unread: the conversation and every row of the thread.
export function readEdit(threadId: string, unread: boolean): Edit {
  return (key, value) => {
    if (key[0] === "thread") return key[1] === threadId ? conversationWithUnread(value, unread) : value;
    if (key[0] === "threads" || key[0] === "snoozed" || isLocalSearch(key)) return withUnread(value, (r) => r.id === threadId, unread);
    return value;
  };
}

// Mark all read: the unread rows of that list become read.
export function markAllReadEdit(target: { folderId: string } | { allInboxes: true }): Edit {
  return (key, value) => {
    const list = listKeyOf(key);
    if (!list) return value;
    const hit = "allInboxes" in target ? list.all_inboxes : !list.all_inboxes && list.folder_id === target.folderId;
    return hit ? withUnread(value, () => true, false) : value;
  };
}

// The folders whose unread count a conversation adds one to: for every
// unread message its folders, except that a message in Trash or Spam counts
// only there.
export function unreadFolders(value: unknown, roles: FolderRoles): Set<string> {
  const out = new Set<string>();
  const c = value as Conversation | undefined;
  for (const m of c?.messages ?? []) {
    if (!m.message.unread) continue;
    const folders = m.message.folder_ids ?? [];
    const bin = folders.filter((f) => {
      const role = roles.roleOf(f);
      return role === "trash" || role === "spam";
    });
    for (const f of bin.length > 0 ? bin : folders) out.add(f);
  }
  return out;
}

// The sidebar after a conversation's read state changed from `before` to
// `after`: a folder leaving the unread set loses one, one entering gains one,
// never below zero; All Inboxes follows its inbox folders.
export function adjustSidebarCounts(sidebar: SidebarData, before: Set<string>, after: Set<string>): SidebarData {
  const delta = new Map<string, number>();
  for (const f of before) if (!after.has(f)) delta.set(f, -1);
  for (const f of after) if (!before.has(f)) delta.set(f, 1);
  if (delta.size === 0) return sidebar;
  let inboxes = 0;
  const accounts = sidebar.accounts.map((entry) => {
    if (!(entry.folders ?? []).some((f) => delta.has(f.id))) return entry;
    return {
      ...entry,
      folders: entry.folders.map((f) => {
        const d = delta.get(f.id);
        if (d === undefined) return f;
        const count = Math.max(0, f.unread_count + d);
        if (f.role === "inbox") inboxes += count - f.unread_count;
        return { ...f, unread_count: count };
      }),
    };
  });
  return { ...sidebar, accounts, all_inboxes_unread: Math.max(0, sidebar.all_inboxes_unread + inboxes) };
}

function isThreadList(key: QueryKey): boolean {
  return key[0] === "threads" || key[0] === "snoozed" || isLocalSearch(key);
}

// A thread gone altogether (its only message, a draft, discarded): it
// leaves every list, searches and Snoozed included.
export function threadGoneEdit(threadId: string): Edit {
  return (key, value) => (isThreadList(key) ? withoutThread(value, threadId) : value);
}

interface CachedConversation {
  thread: { message_count?: number };
  messages: { message: { id: string } }[] | null;
}

// One draft message of a thread discarded: it leaves the conversation, whose
// count drops by one; with no other draft left the thread also leaves the
// lists of Drafts folders.
export function draftGoneEdit(p: { threadId: string; messageId: string; draftsLeft: boolean; roles: FolderRoles }): Edit {
  return (key, value) => {
    if (key[0] === "thread") return key[1] === p.threadId ? conversationWithout(value, p.messageId) : value;
    const list = listKeyOf(key);
    if (!p.draftsLeft && list && list.folder_id !== "" && p.roles.roleOf(list.folder_id) === "drafts") return withoutThread(value, p.threadId);
    return value;
  };
}

function conversationWithout(value: unknown, messageId: string): unknown {
  const c = value as CachedConversation | undefined;
  if (!c || typeof c !== "object" || !c.thread || !Array.isArray(c.messages)) return value;
  const messages = c.messages.filter((m) => m?.message?.id !== messageId);
  if (messages.length === c.messages.length) return value;
  const count = typeof c.thread.message_count === "number" ? Math.max(0, c.thread.message_count - 1) : c.thread.message_count;
  return { ...c, thread: { ...c.thread, message_count: count }, messages };
}
