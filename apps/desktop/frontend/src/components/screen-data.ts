import type { QueryKey } from "@tanstack/react-query";
import { queryKeys } from "@/lib/query-keys";

// The cached results each screen reads, by prefix: what its boundary's
// "Try again" reads afresh.
export const screenData = {
  sidebar: [queryKeys.sidebar, queryKeys.outbox, queryKeys.snoozed],
  palette: [queryKeys.sidebar, queryKeys.outbox, queryKeys.snoozed],
  threadList: [queryKeys.threads, queryKeys.search, queryKeys.snoozed],
  conversation: (threadId: string) => [queryKeys.threadOf(threadId), queryKeys.remoteImagesAlwaysLoad],
  settings: [queryKeys.settings, queryKeys.folders, queryKeys.accountRemovals, queryKeys.agents.all, queryKeys.hourCycle],
} satisfies Record<string, readonly QueryKey[] | ((id: string) => readonly QueryKey[])>;
