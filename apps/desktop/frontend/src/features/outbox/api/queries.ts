import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useMemo } from "react";
import { api } from "@/lib/api";
import { outboxQuery } from "@/lib/queries";
import { queryKeys } from "@/lib/query-keys";
import { readOutbox } from "../lib/outbox";

export function useOutbox() {
  const query = useQuery(outboxQuery);
  const items = useMemo(() => readOutbox(query.data), [query.data]);
  return { items, loaded: query.isSuccess || query.isError, refetch: query.refetch };
}

// A retried message is due at once; the list and the sidebar's count are
// read again when the program has taken it.
export function useRetrySend() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (draftId: string) => api.Compose.RetrySend(draftId),
    onSuccess: () =>
      Promise.all([
        client.invalidateQueries({ queryKey: queryKeys.outbox }),
        client.invalidateQueries({ queryKey: queryKeys.sidebar }),
      ]),
  });
}
