import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { debugLog } from "@/lib/api";
import { useEvent } from "@/lib/events";
import { syncUpdatedKeys } from "@/lib/query-keys";
import { SyncUpdatedGate } from "@/lib/sync-updated";
import { useAppSearchSlice } from "@/lib/route-state";

export function refreshAfterSync(queryClient: QueryClient): void {
  for (const queryKey of syncUpdatedKeys) void queryClient.invalidateQueries({ queryKey });
}

// Refreshes what a sync pass may have changed, held back while the composer
// (the `compose` parameter) is open.
export function useSyncUpdated(): void {
  const queryClient = useQueryClient();
  const composing = useAppSearchSlice((s) => s.compose !== undefined);
  const [gate] = useState(() => new SyncUpdatedGate(() => refreshAfterSync(queryClient), debugLog));
  useEffect(() => gate.setComposerOpen(composing), [gate, composing]);
  useEvent("sync:updated", () => gate.onEvent());
}
