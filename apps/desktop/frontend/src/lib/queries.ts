// The queries the foundation itself reads. Screens define theirs beside
// their features, with the keys of query-keys.ts.
import { queryOptions } from "@tanstack/react-query";
import { api, debugLog } from "./api";
import { parseTimeFormat } from "./format";
import type { SnoozedThreadListItem } from "./list-types";
import { queryKeys } from "./query-keys";
import { readStoredTheme } from "./theme";

const day = 24 * 60 * 60_000;

export const sidebarQuery = queryOptions({
  queryKey: queryKeys.sidebar,
  queryFn: () => api.Mailbox.Sidebar(),
});

// Never stale; refreshed once a day even while the window is in the
// background. The page never waits on it.
export const updateQuery = queryOptions({
  queryKey: queryKeys.update,
  queryFn: () => api.Updates.GetUpdateStatus(false),
  staleTime: Infinity,
  refetchInterval: day,
  refetchIntervalInBackground: true,
});

export const themeQuery = queryOptions({
  queryKey: queryKeys.theme,
  queryFn: () => api.Settings.Theme(),
  placeholderData: () => readStoredTheme(),
});

export const timeFormatQuery = queryOptions({
  queryKey: queryKeys.timeFormat,
  queryFn: async () => parseTimeFormat(await api.Settings.TimeFormat()),
  placeholderData: "system" as const,
});

export const hourCycleQuery = queryOptions({
  queryKey: queryKeys.hourCycle,
  queryFn: () => api.Settings.SystemHourCycle(),
  staleTime: Infinity,
});

// Every queued send; the sidebar counts it and the Outbox view lists it.
export const outboxQuery = queryOptions({
  queryKey: queryKeys.outbox,
  queryFn: async () => (await api.Compose.ListOutbox()) as unknown[] | null,
});

// Threads whose snooze has not woken; the sidebar counts them and the
// Snoozed view lists them.
export const snoozedQuery = queryOptions({
  queryKey: queryKeys.snoozed,
  queryFn: () => api.Threads.ListSnoozed() as Promise<SnoozedThreadListItem[] | null>,
});

// One conversation as the program gives it; the pane, printing and the
// actions read the same entry.
export const threadQuery = (threadId: string) =>
  queryOptions({
    queryKey: queryKeys.threadOf(threadId),
    queryFn: () => api.Threads.Get(threadId),
  });

// One account's folders, hidden ones included.
export const foldersQuery = (accountId: string) =>
  queryOptions({
    queryKey: queryKeys.foldersOf(accountId),
    queryFn: async () => (await api.Mailbox.Folders(accountId)) ?? [],
  });

export const remoteImagesQuery = queryOptions({
  queryKey: queryKeys.remoteImagesAlwaysLoad,
  queryFn: () => api.Settings.RemoteImagesAlwaysLoad() as Promise<boolean>,
});

// The rules as stored; each reader checks them into its own shape.
export const fromRulesQuery = queryOptions({
  queryKey: queryKeys.fromAccountRules,
  queryFn: () => api.Settings.ListFromAccountRules(),
});

// A remote image fetched by the program; an answer is kept for the run, and
// a failure is not tried again on its own.
export const remoteImageQuery = (url: string) =>
  queryOptions({
    queryKey: queryKeys.remoteImage(url),
    queryFn: () => api.Threads.FetchRemoteImage(url),
    staleTime: Infinity,
    retry: false,
  });

// An inline image's data URI, kept for the run so an image shown once is not
// read again, by the pane or by printing.
export const inlineImageQuery = (attachmentId: string) =>
  queryOptions({
    queryKey: queryKeys.inlineImage(attachmentId),
    queryFn: async () => {
      try {
        return await api.Attachments.DataURI({ attachment_id: attachmentId });
      } catch (err) {
        debugLog(`Inline image ${attachmentId} failed to load`);
        throw err;
      }
    },
    staleTime: Infinity,
    retry: false,
  });
