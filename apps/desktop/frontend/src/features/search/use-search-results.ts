// A search's rows: local results paged in windows of 200, merged with each
// account's server results as they arrive.
import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { serverRows, useServerRowState } from "@/features/actions";
import { api, debugLog } from "@/lib/api";
import type { SearchInput, ThreadListItem } from "@/lib/list-types";
import { queryKeys } from "@/lib/query-keys";
import type { SidebarData } from "@/lib/types";
import { searchLocal, searchLocalCount, sessionCalls } from "./calls";
import { KeyRounds } from "./key-rounds";
import { Merger, type MergedRow } from "./merge";
import { SearchSession, type StreamState } from "./session";

const localPage = 200;
// One empty list for every render without a session, so the merge below
// is not recomputed for a new [] each time.
const noStreams: StreamState[] = [];

interface LocalData {
  rows: ThreadListItem[];
  exhausted: boolean;
}

export const serverEnabledQuery = {
  queryKey: queryKeys.searchServerEnabled,
  queryFn: () => api.Search.ServerEnabled(),
  staleTime: Infinity,
};

// The first window of a search's local rows.
function localSearchQuery(request: SearchInput) {
  return {
    queryKey: queryKeys.searchLocal(request),
    queryFn: async (): Promise<LocalData> => {
      const rows = (await searchLocal({ ...request, limit: localPage, after: "" })) ?? [];
      return { rows, exhausted: rows.length < localPage };
    },
  };
}

function countQuery(request: SearchInput) {
  return { queryKey: queryKeys.searchLocalCount(request), queryFn: () => searchLocalCount(request) };
}

// Enter starts the search's first window beside the route change, so the
// query runs while the list is drawn instead of after; the results screen
// finds it in the cache, running or answered.
export function startSearch(queryClient: QueryClient, request: SearchInput): void {
  void queryClient.prefetchQuery(localSearchQuery(request));
  void queryClient.prefetchQuery(serverEnabledQuery);
}

export interface SearchResults {
  rows: MergedRow[];
  isPending: boolean;
  isError: boolean;
  // What the count adds to the local count: the server rows not held
  // locally, and whether a server is still searching.
  countExtras: number;
  countMore: boolean;
  finished: boolean;
  loadingOlder: boolean;
  failed: StreamState[];
  capped: StreamState[];
  retry: (accountId: string) => void;
  onRange: (lastVisible: number, visibleCount: number) => void;
  // The keys went past the last row.
  more: () => void;
}

function randomId(): string {
  return crypto.randomUUID();
}

export function useSearchResults(
  request: SearchInput,
  active: boolean,
  // Bumped when the same search is submitted again: it starts over.
  restart: number,
  sidebar: SidebarData | undefined,
): SearchResults {
  const queryClient = useQueryClient();
  const localKey = queryKeys.searchLocal(request);
  const requestText = JSON.stringify(request);

  const local = useQuery({ ...localSearchQuery(request), enabled: active });
  // The count goes over every match, which a common word has tens of
  // thousands of: it waits for the first window, so the rows never share the
  // database and the processor with it.
  // Only the count's own cell reads its answer (useResultCount), so the
  // rows do not render again when it arrives.
  useQuery({ ...countQuery(request), enabled: active && !local.isPending, notifyOnChangeProps: [] });
  const serverEnabled = useQuery({ ...serverEnabledQuery, enabled: active });

  // Starting over drops the cached results and count of this search.
  const lastRestart = useRef(restart);
  useEffect(() => {
    if (lastRestart.current === restart) return;
    lastRestart.current = restart;
    void queryClient.resetQueries({ queryKey: localKey, exact: true });
    void queryClient.resetQueries({ queryKey: queryKeys.searchLocalCount(request), exact: true });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [restart]);

  const [session, setSession] = useState<{ session: SearchSession; merger: Merger } | null>(null);
  const [, setVersion] = useState(0);
  const sidebarReady = sidebar !== undefined;
  const enabledValue = serverEnabled.data;
  const enabledKnown = serverEnabled.isSuccess || serverEnabled.isError;

  useEffect(() => {
    if (!active || !sidebarReady || !enabledKnown) return;
    let accounts: { id: string; email: string }[] = [];
    if (enabledValue === true) {
      const all = (sidebar?.accounts ?? []).map((a) => ({ id: a.account.id, email: a.account.email, folders: a.folders }));
      accounts = request.folder_id ? all.filter((a) => a.folders.some((f) => f.id === request.folder_id)) : all;
    }
    const s = new SearchSession(
      { ...sessionCalls, log: debugLog, after: (ms, fn) => clearer(setTimeout(fn, ms)), newId: randomId },
      request,
      accounts.map(({ id, email }) => ({ id, email })),
      () => setVersion((n) => n + 1),
    );
    setSession({ session: s, merger: new Merger() });
    s.start();
    return () => s.end();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, requestText, restart, sidebarReady, enabledKnown, enabledValue]);

  // Rows hidden, gone, re-marked or taken local by opening or acting on them.
  const acted = useServerRowState();

  const streams = session?.session.streams ?? noStreams;
  const localData = local.data;
  const merged = useMemo(() => {
    if (!session) return null;
    const result = session.merger.compute({
      local: {
        rows: localData?.rows ?? [],
        loading: local.isPending,
        exhausted: localData?.exhausted ?? false,
        failed: local.isError,
      },
      streams,
      hiddenGone: acted.gone,
      hiddenActed: acted.acted,
      taken: acted.taken,
    });
    for (const item of result.rows) {
      if (item.kind !== "server") continue;
      serverRows.remember(item.row.id, { accountId: item.row.account_id, providerThreadId: item.row.provider_id, unread: item.row.unread });
    }
    if (acted.unread.size === 0) return result;
    const rows = result.rows.map((item) => {
      const unread = item.kind === "server" ? acted.unread.get(item.row.id) : undefined;
      return unread === undefined || item.kind !== "server" ? item : { ...item, row: { ...item.row, unread } };
    });
    return { ...result, rows };
  }, [session, localData, local.isPending, local.isError, streams, acted]);

  const loadingLocal = useRef(false);
  const loadMoreLocal = useCallback(async () => {
    const data = queryClient.getQueryData<LocalData>(localKey);
    const last = data?.rows[data.rows.length - 1];
    if (!data || data.exhausted || !last?.cursor || loadingLocal.current) return;
    loadingLocal.current = true;
    try {
      const more = (await searchLocal({ ...request, limit: localPage, after: last.cursor })) ?? [];
      const now = queryClient.getQueryData<LocalData>(localKey);
      if (now !== data) return;
      const have = new Set(data.rows.map((r) => r.id));
      queryClient.setQueryData<LocalData>(localKey, {
        rows: [...data.rows, ...more.filter((r) => !have.has(r.id))],
        exhausted: more.length < localPage,
      });
    } catch {
      debugLog("Failed to load more of the list");
      queryClient.setQueryData<LocalData>(localKey, { ...data, exhausted: true });
    } finally {
      loadingLocal.current = false;
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [requestText, queryClient]);

  // One round of loading each time the view changes near the end.
  const onRange = useCallback(
    (lastVisible: number, visibleCount: number) => {
      if (!merged || !session) return;
      const n = merged.rows.length;
      if (n > 0 && lastVisible + visibleCount < n - 1) return;
      if (merged.localHolds) void loadMoreLocal();
      for (const id of merged.holderStreams) session.session.loadNext(id);
    },
    [merged, session, loadMoreLocal],
  );

  const rounds = useRef(new KeyRounds());
  const latestRound = useRef<() => void>(() => {});
  latestRound.current = () => {
    if (!merged || !session) return;
    const view = {
      rows: merged.rows.length,
      busy: loadingLocal.current || merged.holderLoading,
      canLoad: merged.localHolds || merged.holderStreams.length > 0,
    };
    if (rounds.current.next(view) !== "round") return;
    if (merged.localHolds) void loadMoreLocal();
    for (const id of merged.holderStreams) session.session.loadNext(id);
  };
  useEffect(() => latestRound.current(), [merged]);
  const more = useCallback(() => {
    rounds.current.start(merged?.rows.length ?? 0);
    latestRound.current();
  }, [merged]);

  const anyNotDone = streams.some((s) => s.status !== "done" && s.status !== "capped");

  return {
    rows: merged?.rows ?? [],
    isPending: local.isPending || merged === null,
    isError: local.isError,
    countExtras: merged?.extras ?? 0,
    countMore: anyNotDone,
    finished: merged?.finished ?? false,
    loadingOlder: (merged?.holderLoading ?? false) && (merged?.rows.length ?? 0) > 0,
    failed: streams.filter((s) => s.status === "failed"),
    capped: streams.filter((s) => s.status === "capped"),
    retry: (accountId) => session?.session.loadNext(accountId),
    onRange,
    more,
  };
}

function clearer(timer: ReturnType<typeof setTimeout>): () => void {
  return () => clearTimeout(timer);
}

// The count text's parts: the value is undefined while unknown, null when it
// failed. It reads the count useSearchResults starts, and starts none.
export function useResultCount(
  request: SearchInput,
  extras: number,
  more: boolean,
): { value: number | null | undefined; more: boolean } {
  const count = useQuery({ ...countQuery(request), enabled: false });
  return { value: count.isError ? null : count.data === undefined ? undefined : count.data + extras, more };
}
