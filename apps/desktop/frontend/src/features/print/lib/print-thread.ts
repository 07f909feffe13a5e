// Print and Export as PDF for any screen: usePrintThread() gives both flows
// and whether a thread is being printed or exported right now.
import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useSyncExternalStore } from "react";
import { queryKeys } from "@/lib/query-keys";
import { exportThreadPdf, printThread, type Busy, type PrintViewState } from "./flows";

export type { PrintViewState } from "./flows";

// Threads being printed or exported. Kept in the query cache so every
// screen sees the same marks: the conversation's "More" button shows the
// spinner whichever menu started the job.
const busyKey = queryKeys.printBusy;
const none: ReadonlySet<string> = new Set();

function busyIn(client: QueryClient): Busy & { now(): ReadonlySet<string> } {
  // Nothing observes the marks as a query: without this the cache would drop
  // them after its usual idle time, in the middle of a long export.
  client.setQueryDefaults(busyKey, { gcTime: Infinity });
  const now = () => client.getQueryData<ReadonlySet<string>>(busyKey) ?? none;
  return {
    now,
    add: (threadId) => void client.setQueryData(busyKey, new Set(now()).add(threadId)),
    delete: (threadId) => {
      if (!now().has(threadId)) return;
      const next = new Set(now());
      next.delete(threadId);
      client.setQueryData(busyKey, next);
    },
    has: (threadId) => now().has(threadId),
  };
}

// What the open conversation shows, for printing it from elsewhere (the
// keyboard, the palette) as the pane shows it. The list's menu does not use
// it: a thread printed from the list prints as it comes.
export function usePublishPrintView(threadId: string, view: PrintViewState) {
  const client = useQueryClient();
  useEffect(() => {
    // Kept while the pane is open, however long that is.
    client.setQueryDefaults(queryKeys.printViews, { gcTime: Infinity });
    client.setQueryData(queryKeys.printView(threadId), view);
    return () => client.removeQueries({ queryKey: queryKeys.printView(threadId), exact: true });
  }, [client, threadId, view]);
}

export function usePrintThread() {
  const client = useQueryClient();
  const store = useMemo(() => busyIn(client), [client]);
  const subscribe = useCallback((onChange: () => void) => client.getQueryCache().subscribe(onChange), [client]);
  const busy = useSyncExternalStore(subscribe, store.now);
  const print = useCallback((threadId: string, view?: PrintViewState) => printThread(client, store, threadId, view), [client, store]);
  const exportPdf = useCallback((threadId: string, view?: PrintViewState) => exportThreadPdf(client, store, threadId, view), [client, store]);
  // The open pane's view of a thread, when it is open.
  const paneView = useCallback((threadId: string) => client.getQueryData<PrintViewState>(queryKeys.printView(threadId)), [client]);
  return useMemo(
    () => ({ print, exportPdf, busy: (threadId: string) => busy.has(threadId), paneView }),
    [print, exportPdf, busy, paneView],
  );
}
