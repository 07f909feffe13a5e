// Edits of cached lists the composer makes before the service answers.
import type { QueryClient } from "@tanstack/react-query";
import { withoutRow } from "./cache-rows";
import { queryKeys } from "@/lib/query-keys";
import type { SidebarData, ThreadListKey } from "@/lib/types";

// The thread of a draft being sent or discarded leaves every cached Drafts
// list at once.
export function dropFromDraftLists(client: QueryClient, threadId: string) {
  const sidebar = client.getQueryData<SidebarData>(queryKeys.sidebar);
  const drafts = new Set<string>();
  for (const a of sidebar?.accounts ?? []) for (const f of a.folders ?? []) if (f.role === "drafts") drafts.add(f.id);
  for (const [key] of client.getQueriesData({ queryKey: queryKeys.threads })) {
    const list = key[1] as ThreadListKey | undefined;
    if (list && drafts.has(list.folder_id)) client.setQueryData(key, (old: unknown) => withoutRow(old, threadId));
  }
}

// What a send or a discard may have changed, refetched when it settles.
export function refreshAfterDraftChange(client: QueryClient, withOutbox: boolean) {
  void client.invalidateQueries({ queryKey: queryKeys.sidebar });
  void client.invalidateQueries({ queryKey: queryKeys.threads });
  void client.invalidateQueries({ queryKey: queryKeys.thread });
  if (withOutbox) void client.invalidateQueries({ queryKey: queryKeys.outbox });
}
