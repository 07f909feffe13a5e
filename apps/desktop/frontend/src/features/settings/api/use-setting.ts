import { useMutation, useQuery, useQueryClient, type QueryKey, type UseQueryOptions } from "@tanstack/react-query";
import { errorMessage } from "@/lib/errors";

export const saveFallback = "Couldn't save that setting. Try again.";

// A setting shown by one control: its value (the one being saved while a
// save runs, else the cached one), a setter that saves at once and reads
// the value back through its getter afterwards, whether it saved or not,
// and the failure's text for under the control. `refetchKey` widens what
// is read back.
export function useSetting<T, K extends QueryKey>(
  query: UseQueryOptions<T, Error, T, K> & { queryKey: K },
  save: (value: T) => Promise<unknown>,
  fallback = saveFallback,
  refetchKey: QueryKey = query.queryKey,
) {
  const client = useQueryClient();
  const result = useQuery(query);
  const mutation = useMutation({
    mutationFn: save,
    onSettled: () => client.invalidateQueries({ queryKey: refetchKey }),
  });
  return {
    value: mutation.isPending ? (mutation.variables as T) : result.data,
    loaded: result.data !== undefined,
    set: (value: T) => mutation.mutate(value),
    saving: mutation.isPending,
    error: mutation.isError ? errorMessage(mutation.error, fallback) : undefined,
  };
}
