// "Reconnect" of an account row: a password account opens the reconnect
// dialog; any other account signs in again in the browser, with its failure
// shown beside the button.
import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { accountDialogs, reconnectsWithPassword } from "./account-dialogs";
import { accountsApi } from "../api/accounts-api";
import { errorMessage } from "@/lib/errors";
import { queryKeys } from "@/lib/query-keys";
import type { Account } from "@/lib/types";

export function useReconnect() {
  const queryClient = useQueryClient();
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");
  const reconnect = async (account: Account) => {
    if (reconnectsWithPassword(account)) {
      accountDialogs.openReconnect(account);
      return;
    }
    setRunning(true);
    setError("");
    try {
      await accountsApi.reconnect(account.id);
      await queryClient.invalidateQueries({ queryKey: queryKeys.sidebar });
    } catch (failure) {
      setError(errorMessage(failure, "Reconnect failed. Try again."));
    } finally {
      setRunning(false);
    }
  };
  return { reconnect, running, error };
}
