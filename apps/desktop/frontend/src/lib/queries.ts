// The queries the foundation itself reads. Screens define theirs beside
// their features, with the keys of query-keys.ts.
import { queryOptions } from "@tanstack/react-query";
import { api } from "./api";
import { parseTimeFormat } from "./format";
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
  queryFn: async () => (await api.Threads.ListSnoozed()) as unknown[] | null,
});
