// What the Accounts tab of Settings needs of the account screens, handed to
// it by the layout: open "Add account", reconnect, remove with the removal's
// feedback under the list.
import { useQueryClient } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { AccountRemovalFeedback } from "./account-removal-feedback";
import { accountDialogs } from "../lib/account-dialogs";
import { removalController, useRemoval } from "../lib/account-removal";
import type { Account } from "@/lib/types";
import { useReconnect } from "../lib/use-reconnect";

export interface AccountScreenHooks {
  addAccount: () => void;
  reconnect: (account: Account) => void;
  reconnectError: string;
  remove: (account: Account, revokeGoogle: boolean) => void;
  removing: boolean;
  removalFeedback: ReactNode;
}

export function useAccountHooks(): AccountScreenHooks {
  const queryClient = useQueryClient();
  const controller = removalController(queryClient);
  const removal = useRemoval(controller);
  const { reconnect, error } = useReconnect();
  return {
    addAccount: () => {
      controller.dismiss();
      accountDialogs.openAddAccount();
    },
    reconnect: (account) => reconnect(account),
    reconnectError: error,
    remove: (account, revoke) => void controller.start(account, revoke),
    removing: removal?.status === "removing",
    removalFeedback: removal ? <AccountRemovalFeedback removal={removal} onRetry={() => void controller.retry()} /> : null,
  };
}
