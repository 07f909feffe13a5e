// Reconnecting an IMAP account, or a Google account over IMAP, with its
// current password. Browser accounts reconnect with useReconnect instead.
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { Dialog } from "@/components/dialog";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { Spinner } from "@/components/ui/spinner";
import { accountDialogs, useAccountDialogs } from "../lib/account-dialogs";
import { accountsApi } from "../api/accounts-api";
import { errorMessage } from "@/lib/errors";
import { queryKeys } from "@/lib/query-keys";

const appPasswordsURL = "https://myaccount.google.com/apppasswords";

export function ReconnectDialog() {
  const { reconnect: account } = useAccountDialogs();
  const queryClient = useQueryClient();
  const [password, setPassword] = useState("");
  const google = account?.kind === "gmail";

  const signIn = useMutation({
    mutationFn: ({ id, secret }: { id: string; secret: string }) => accountsApi.reconnectImap(id, secret),
    onSuccess: async () => {
      await queryClient.invalidateQueries({ queryKey: queryKeys.sidebar });
      close();
    },
  });
  const running = signIn.isPending;
  const error = signIn.isError ? errorMessage(signIn.error, "Reconnect failed. Check the password and try again.") : "";
  const close = () => {
    setPassword("");
    // A reconnect still running keeps the dialog busy should it open again.
    if (!signIn.isPending) signIn.reset();
    accountDialogs.closeReconnect();
  };
  const submit = () => {
    if (account) signIn.mutate({ id: account.id, secret: password });
  };
  return (
    <Dialog
      open={account !== null}
      onOpenChange={(open) => {
        if (!open) close();
      }}
      title={`Reconnect ${account?.email ?? ""}`}
    >
      <form
        className="mt-2 space-y-3"
        onSubmit={(e) => {
          e.preventDefault();
          if (!running && password !== "") submit();
        }}
      >
        <p className="text-sm text-muted-foreground">
          {google ? (
            <>
              Gmail stopped accepting the app password. Create a new one and paste it here.{" "}
              <button
                type="button"
                className="rounded-sm font-medium text-primary underline underline-offset-2 outline-none focus-visible:ring-2 focus-visible:ring-ring dark:text-foreground"
                onClick={() => void accountsApi.openExternalURL(appPasswordsURL).catch(() => undefined)}
              >
                App passwords
              </button>
            </>
          ) : (
            "Enter the current password to reconnect this account."
          )}
        </p>
        <label className="block space-y-1.5">
          <span className="block text-sm font-medium">{google ? "App password" : "Password"}</span>
          <Input
            className="w-full"
            type="password"
            autoFocus
            required
            autoComplete="off"
            autoCapitalize="off"
            autoCorrect="off"
            spellCheck={false}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        {error ? (
          <p role="alert" className="text-sm text-destructive">
            {error}
          </p>
        ) : null}
        <div className="flex justify-end">
          <Button type="submit" variant="default" disabled={running || password === ""}>
            {running ? <Spinner /> : null}
            Reconnect
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
