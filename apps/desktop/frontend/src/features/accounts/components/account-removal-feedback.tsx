// The feedback of an account removal, shown under the Accounts tab's list.
import { CircleAlert, CircleCheck } from "lucide-react";
import { accountsApi } from "../api/accounts-api";
import type { Removal, RemovalPhase, Revocation } from "../lib/account-removal";
import { Button } from "@/components/ui/button";
import { Spinner } from "@/components/ui/spinner";

export const googlePermissionsURL = "https://myaccount.google.com/connections";

const removingTitle: Record<RemovalPhase, string> = {
  stop_account: "Stopping account activity...",
  filesystem: "Removing local files and logs...",
  database: "Removing local mail and settings...",
  credential: "Removing the keyring credential...",
  "": "Starting local cleanup...",
};

const stoppedWhile: Record<RemovalPhase, string> = {
  stop_account: "Cleanup stopped while stopping account activity.",
  filesystem: "Cleanup stopped while removing local files and logs.",
  database: "Cleanup stopped while removing local mail and settings.",
  credential: "Cleanup stopped while removing the keyring credential.",
  "": "Cleanup stopped before it could finish.",
};

export function revocationLine(r: Removal): string | null {
  const lines: Partial<Record<Revocation, string>> = {
    pending: "Revoking Varlo's Google access before local cleanup...",
    "not-started": "Google revocation has not started. Retry cleanup to try again.",
    succeeded: "Varlo's Google access was revoked.",
    cancelled: "Google revocation was cancelled. Local cleanup continued.",
    unknown: "Varlo restarted before Google revocation finished. Check Google permissions to confirm access was removed.",
    failed: "Google access could not be revoked automatically. Local cleanup continued.",
  };
  if (r.revocation === "skipped") return r.status === "removed" ? "Varlo can still access this Google account." : null;
  return lines[r.revocation] ?? null;
}

function offersPermissions(r: Removal): boolean {
  return (
    (r.revocation === "skipped" && r.status === "removed") ||
    r.revocation === "failed" ||
    r.revocation === "cancelled" ||
    r.revocation === "unknown"
  );
}

export function AccountRemovalFeedback({ removal, onRetry }: { removal: Removal; onRetry: () => void }) {
  const r = removal;
  let icon;
  let title: string;
  let body: string | null = null;
  if (r.status === "removing") {
    icon = <Spinner className="mt-0.5" />;
    title = r.revocation === "pending" ? "Revoking Google access..." : removingTitle[r.phase];
    body = "Cleanup continues if you close Settings or quit and reopen Varlo.";
  } else if (r.status === "failed") {
    icon = <CircleAlert className="mt-0.5 size-4 text-destructive" aria-hidden />;
    title = "Account cleanup is incomplete";
    body = r.cleanupStarted
      ? `${stoppedWhile[r.phase]} The Account remains blocked until cleanup succeeds.`
      : "Cleanup could not start. The Account remains connected.";
  } else {
    icon = <CircleCheck className="mt-0.5 size-4 text-positive" aria-hidden />;
    title = "Account removed from this computer";
  }
  const revocation = revocationLine(r);
  return (
    <div
      className="mt-4 flex gap-3 rounded-lg border p-3 text-sm"
      role="status"
      aria-live="polite"
      data-testid="removal-feedback"
    >
      {icon}
      <div className="min-w-0 flex-1 space-y-1">
        <p className="font-medium">{title}</p>
        {r.account.email ? <p className="truncate text-muted-foreground">{r.account.email}</p> : null}
        {body ? <p className="text-muted-foreground">{body}</p> : null}
        {revocation ? <p className="text-muted-foreground">{revocation}</p> : null}
        <div className="flex flex-wrap gap-2 pt-1 empty:hidden">
          {r.status === "failed" ? (
            <Button size="sm" onClick={onRetry}>
              Retry cleanup
            </Button>
          ) : null}
          {offersPermissions(r) ? (
            <Button size="sm" onClick={() => void accountsApi.openExternalURL(googlePermissionsURL).catch(() => undefined)}>
              Open Google permissions
            </Button>
          ) : null}
        </div>
      </div>
    </div>
  );
}
