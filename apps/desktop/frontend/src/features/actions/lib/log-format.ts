// How the diagnostic lines name lists, edits and rows.
import type { QueryKey } from "@tanstack/react-query";
import type { ThreadListKey } from "@/lib/types";

export function listKeyText(list: ThreadListKey): string {
  const base = list.all_inboxes ? "all" : `folder=${list.folder_id}`;
  return list.unread_only ? `${base},unread` : base;
}

export function queryListText(key: QueryKey): string | undefined {
  if (key[0] !== "threads" || key[1] === null || typeof key[1] !== "object") return undefined;
  return listKeyText(key[1] as ThreadListKey);
}

export function editText(id: number | undefined): string {
  return id === undefined ? "none" : `#${id}`;
}

// At most 15 ids, each cut to 10 characters; a row on its way out of the
// list is marked "~".
export function idsText(rows: readonly { id: string; leaving?: boolean }[] | undefined | null): string {
  if (!rows) return "none";
  const shown = rows.slice(0, 15).map((r) => (r.leaving ? "~" : "") + String(r.id).slice(0, 10));
  const more = rows.length > 15 ? `,+${rows.length - 15}` : "";
  return `[${shown.join(",")}${more}]`;
}
