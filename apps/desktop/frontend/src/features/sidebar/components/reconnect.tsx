import { useMutation, useQueryClient } from "@tanstack/react-query";
import { KeyRound } from "lucide-react";
import { Spinner } from "@/components/ui/spinner";
import { Tooltip } from "@/components/ui/tooltip";
import { accountDialogs, reconnectsWithPassword } from "@/features/accounts";
import { api } from "@/lib/api";
import { queryKeys } from "@/lib/query-keys";
import type { Account } from "@/lib/types";

const failedBrowserText = "Reconnect failed. Check ~/.local/state/varlo, then try again";

// The small red button beside an account whose sign-in failed. Password
// accounts get the reconnect dialog; the others go through the browser
// sign-in at once, and a failure stays in the tooltip until the next try.
export function ReconnectButton({ account }: { account: Account }) {
  const queryClient = useQueryClient();
  const browser = useMutation({
    mutationFn: () => api.Accounts.Reconnect(account.id),
    onSuccess: () => queryClient.invalidateQueries({ queryKey: queryKeys.sidebar }),
  });
  const tip = browser.isError ? failedBrowserText : "Reconnect: authentication error";
  return (
    <Tooltip content={tip} side="right">
      <button
        type="button"
        aria-label={`Reconnect ${account.email}`}
        aria-busy={browser.isPending || undefined}
        disabled={browser.isPending}
        onClick={() => (reconnectsWithPassword(account) ? accountDialogs.openReconnect(account) : browser.mutate())}
        className="flex size-7 shrink-0 items-center justify-center rounded-md text-red-400 outline-none hover:bg-sidebar-hover hover:text-red-300 focus-visible:ring-2 focus-visible:ring-sidebar-ring disabled:opacity-70"
      >
        {browser.isPending ? <Spinner className="size-3.5" /> : <KeyRound className="size-3.5" aria-hidden />}
      </button>
    </Tooltip>
  );
}
