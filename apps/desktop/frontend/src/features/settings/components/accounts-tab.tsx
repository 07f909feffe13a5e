import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { ChevronDown, ChevronUp } from "lucide-react";
import { useState, type ReactNode } from "react";
import { Button } from "@/components/ui/button";
import { Switch } from "@/components/ui/switch";
import { api } from "@/lib/api";
import { errorMessage } from "@/lib/errors";
import { fromRulesQuery, sidebarQuery } from "@/lib/queries";
import { queryKeys } from "@/lib/query-keys";
import type { Account } from "@/lib/types";
import { moveAccount, plural } from "../lib/logic";
import type { FromAccountRule } from "../lib/types";
import { FromRulesDialog } from "./from-rules-dialog";
import { FieldError, TabHeading } from "./section";

// What the Accounts tab needs of the account screens (adding, reconnecting
// and removing accounts), handed in by the layout so that this feature does
// not reach into theirs. A button whose hook is absent is not shown.
export interface AccountHooks {
  // Opens the Add account dialog (and dismisses a finished removal's
  // feedback).
  addAccount?: () => void;
  // Opens the reconnect flow of an account whose sign-in failed.
  reconnect?: (account: Account) => void;
  // The last reconnect's failure, shown under the list.
  reconnectError?: string;
  // Starts removing the account, revoking Google's grant when asked.
  remove?: (account: Account, revokeGoogle: boolean) => void;
  // Whether a removal runs (ordering is disabled meanwhile).
  removing?: boolean;
  // The running or finished removal's feedback, shown under the list.
  removalFeedback?: ReactNode;
}

const kinds: Record<string, string> = { gmail: "Google", outlook: "Outlook", fastmail: "Fastmail", imap: "IMAP" };

function accountKind(kind: string): string {
  return kinds[kind] ?? "IMAP";
}

function RemoveConfirmation({ account, onCancel, onConfirm }: { account: Account; onCancel: () => void; onConfirm: (revoke: boolean) => void }) {
  const [revoke, setRevoke] = useState(false);
  const googleApi = account.kind === "gmail" && account.transport !== "imap";
  return (
    <div role="group" aria-label={`Remove ${account.email}`} className="flex flex-col gap-3 rounded-md border border-destructive/40 bg-destructive/5 p-3">
      <p className="text-sm font-medium">Remove {account.email} from this computer?</p>
      {/* The muted grey falls short of readable contrast on the red tint. */}
      <p className="text-sm text-foreground/80">
        This permanently removes Varlo's local mail, drafts, settings, attachments, logs, and keyring credential. This is not a mail resync.
      </p>
      {googleApi ? (
        <div className="flex items-start gap-3">
          <Switch id={`revoke-${account.id}`} checked={revoke} onCheckedChange={setRevoke} />
          <label htmlFor={`revoke-${account.id}`} className="text-sm">
            Revoke Varlo's Google access
            <span className="block text-foreground/80">This can disconnect the same Google account from Varlo on your other computers.</span>
          </label>
        </div>
      ) : null}
      <div className="flex justify-end gap-2">
        <Button onClick={onCancel}>Cancel</Button>
        <Button variant="destructive" onClick={() => onConfirm(revoke)}>
          Remove account
        </Button>
      </div>
    </div>
  );
}

const rulesOrNone = (rules: unknown) => (rules as FromAccountRule[] | null) ?? [];

function RulesSummary({ accounts }: { accounts: Account[] }) {
  const rules = useQuery({ ...fromRulesQuery, select: rulesOrNone }).data ?? [];
  const [managing, setManaging] = useState(false);
  return (
    <section className="mt-6 flex items-center justify-between gap-4 border-t pt-4">
      <div>
        <h3 className="text-sm font-medium">From account rules</h3>
        <p className="mt-0.5 text-sm text-muted-foreground">
          {rules.length === 0
            ? "Send new messages to some recipients from a specific account."
            : `${rules.length} ${plural(rules.length, "rule picks", "rules pick")} the From account of new messages.`}
        </p>
      </div>
      <Button onClick={() => setManaging(true)}>Manage</Button>
      <FromRulesDialog open={managing} onOpenChange={setManaging} rules={rules} accounts={accounts} />
    </section>
  );
}

export function AccountsTab({ hooks = {} }: { hooks?: AccountHooks }) {
  const client = useQueryClient();
  const accounts = (useQuery(sidebarQuery).data?.accounts ?? []).map((a) => a.account);
  const [confirming, setConfirming] = useState<string | undefined>();
  const order = useMutation({
    mutationFn: (ids: string[]) => api.Settings.SetAccountOrder(ids),
    onSettled: () => client.invalidateQueries({ queryKey: queryKeys.sidebar }),
  });
  const locked = order.isPending || hooks.removing === true;

  return (
    <div>
      <div className="mb-4 flex items-start justify-between gap-4">
        <TabHeading title="Accounts" description="Add, remove, or reorder connected mail accounts in the sidebar." />
        {hooks.addAccount ? (
          <Button variant="default" onClick={hooks.addAccount}>
            Add account
          </Button>
        ) : null}
      </div>
      <ul className="flex flex-col gap-2">
        {accounts.map((account, i) => (
          <li key={account.id} className="flex flex-col gap-2 rounded-md border px-3 py-2">
            <div className="flex items-center gap-3">
              <span aria-hidden className="size-2.5 shrink-0 rounded-full" style={{ backgroundColor: account.color || "var(--muted-foreground)" }} />
              <div className="min-w-0 flex-1">
                <div className="truncate text-sm">{account.email}</div>
                <div className="text-xs text-muted-foreground">{accountKind(account.kind)}</div>
              </div>
              <Button size="icon" variant="ghost" aria-label={`Move ${account.email} up`} disabled={i === 0 || locked} onClick={() => order.mutate(moveAccount(accounts.map((a) => a.id), i, -1))}>
                <ChevronUp className="size-4" />
              </Button>
              <Button
                size="icon"
                variant="ghost"
                aria-label={`Move ${account.email} down`}
                disabled={i === accounts.length - 1 || locked}
                onClick={() => order.mutate(moveAccount(accounts.map((a) => a.id), i, 1))}
              >
                <ChevronDown className="size-4" />
              </Button>
              {account.status === "auth-error" && hooks.reconnect ? (
                <Button size="sm" onClick={() => hooks.reconnect?.(account)}>
                  Reconnect
                </Button>
              ) : null}
              {hooks.remove ? (
                <Button size="sm" variant="ghost" aria-label={`Remove ${account.email}`} disabled={hooks.removing} onClick={() => setConfirming(account.id)}>
                  Remove
                </Button>
              ) : null}
            </div>
            {confirming === account.id ? (
              <RemoveConfirmation
                account={account}
                onCancel={() => setConfirming(undefined)}
                onConfirm={(revoke) => {
                  setConfirming(undefined);
                  hooks.remove?.(account, revoke);
                }}
              />
            ) : null}
          </li>
        ))}
      </ul>
      <FieldError text={order.isError ? errorMessage(order.error, "Couldn't save account order. Try again.") : undefined} />
      <FieldError text={hooks.reconnectError || undefined} />
      {hooks.removalFeedback}
      {accounts.length >= 2 ? <RulesSummary accounts={accounts} /> : null}
    </div>
  );
}
