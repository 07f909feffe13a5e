// "Reconnect" of an account row: a password account opens the reconnect
// dialog; any other account signs in again in the browser, with its failure
// shown beside the button.
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { accountDialogs, reconnectsWithPassword } from "./account-dialogs";
import { accountsApi } from "../api/accounts-api";
import { errorMessage } from "@/lib/errors";
import { queryKeys } from "@/lib/query-keys";
import type { Account } from "@/lib/types";

export function useReconnect() {
  const queryClient = useQueryClient();
  const browser = useMutation({
    mutationFn: (account: Account) => accountsApi.reconnect(account.id),
    onSuccess: () => queryClient.invalidateQueries({ queryKey: queryKeys.sidebar }),
  });
  const reconnect = (account: Account) => {
    if (reconnectsWithPassword(account)) accountDialogs.openReconnect(account);
    else browser.mutate(account);
  };
  const error = browser.isError ? errorMessage(browser.error, "Reconnect failed. Try again.") : "";
  return { reconnect, running: browser.isPending, error };
}
