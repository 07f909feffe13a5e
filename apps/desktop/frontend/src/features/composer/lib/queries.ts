// The composer's cached reads.
import { queryOptions } from "@tanstack/react-query";
import { api } from "@/lib/api";
import { queryKeys } from "@/lib/query-keys";

// The signature a new message from the account starts with; the tabs read
// it too, to name a draft by its first own words.
export const signatureQuery = (accountId: string) =>
  queryOptions({
    queryKey: queryKeys.signature(accountId),
    queryFn: () => api.Settings.GetSignature(accountId),
  });
