import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { Checkbox } from "@/components/ui/checkbox";
import { Textarea } from "@/components/ui/input";
import { api } from "@/lib/api";
import { errorMessage } from "@/lib/errors";
import { sidebarQuery } from "@/lib/queries";
import { queryKeys } from "@/lib/query-keys";
import { accountSignatureQuery, sharedSignatureEnabledQuery, sharedSignatureQuery } from "../api/queries";
import { saveFallback } from "../api/use-setting";
import { sharedSignatureSeed } from "../lib/logic";
import { FieldError, TabHeading } from "./section";

const signatureFallback = "Couldn't save the signature. Try again.";

// A signature's text area: edits stay local until the field is left, and
// only a changed text is saved.
function SignatureField({ id, label, value, save }: { id: string; label: string; value: string | undefined; save: (text: string) => Promise<unknown> }) {
  const client = useQueryClient();
  const [text, setText] = useState(value ?? "");
  // A stored text that arrives later (the read after a save, a change made
  // elsewhere) replaces the field only while it holds no edit of its own:
  // on a slow machine the read after one save can land after the user has
  // gone back and typed the next text, which must then still be saved.
  const [shown, setShown] = useState(value);
  if (value !== shown) {
    setShown(value);
    if (text === (shown ?? "")) setText(value ?? "");
  }
  const mutation = useMutation({
    mutationFn: save,
    onSettled: () =>
      Promise.all(
        [queryKeys.sharedSignature, queryKeys.accountSignatures, queryKeys.signatures].map((queryKey) => client.invalidateQueries({ queryKey })),
      ),
  });
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={id} className="text-sm font-medium">
        {label}
      </label>
      <Textarea
        id={id}
        placeholder="No signature"
        value={text}
        rows={4}
        // Until the stored text is read there is nothing to compare an edit
        // with, and leaving the field would save nothing: it waits for it.
        disabled={value === undefined}
        onChange={(e) => setText(e.target.value)}
        onBlur={() => {
          if (value !== undefined && text !== value) mutation.mutate(text);
        }}
      />
      <FieldError text={mutation.isError ? errorMessage(mutation.error, signatureFallback) : undefined} />
    </div>
  );
}

function AccountSignature({ accountId, email }: { accountId: string; email: string }) {
  const value = useQuery(accountSignatureQuery(accountId)).data;
  return <SignatureField id={`signature-${accountId}`} label={email} value={value} save={(t) => api.Settings.SetSignature(accountId, t)} />;
}

export function SignaturesTab() {
  const client = useQueryClient();
  const accounts = useQuery(sidebarQuery).data?.accounts ?? [];
  const enabled = useQuery(sharedSignatureEnabledQuery).data;
  const shared = useQuery(sharedSignatureQuery).data;
  const toggle = useMutation({
    mutationFn: async (on: boolean) => {
      if (on) {
        const current = await (api.Settings.SharedSignature() as Promise<string>);
        if (current.trim() === "") {
          const own = await Promise.all(accounts.map((a) => api.Settings.GetAccountSignature(a.account.id) as Promise<string>));
          const seed = sharedSignatureSeed(own);
          if (seed !== undefined) await api.Settings.SetSharedSignature(seed);
        }
      }
      await api.Settings.SetSharedSignatureEnabled(on);
    },
    onSettled: () => {
      void client.invalidateQueries({ queryKey: queryKeys.sharedSignatureEnabled });
      void client.invalidateQueries({ queryKey: queryKeys.sharedSignature });
      void client.invalidateQueries({ queryKey: queryKeys.signatures });
    },
  });

  if (accounts.length === 0) return <p className="text-sm text-muted-foreground">Add an account to set up a signature.</p>;
  const on = toggle.isPending ? (toggle.variables ?? false) : (enabled ?? false);
  return (
    <div className="flex flex-col gap-4">
      <TabHeading title="Signatures" description="Plain text added to the end of new messages, replies and forwards." />
      {accounts.length >= 2 || enabled === true ? (
        <div className="flex flex-col gap-1">
          <label className="flex items-center gap-2 text-sm">
            <Checkbox checked={on} onCheckedChange={(v) => toggle.mutate(v)} disabled={enabled === undefined} />
            Use one signature for all accounts
          </label>
          <FieldError text={toggle.isError ? errorMessage(toggle.error, saveFallback) : undefined} />
        </div>
      ) : null}
      {on ? (
        <SignatureField id="signature-shared" label="All accounts" value={shared} save={(t) => api.Settings.SetSharedSignature(t)} />
      ) : (
        accounts.map(({ account }) => <AccountSignature key={account.id} accountId={account.id} email={account.email} />)
      )}
    </div>
  );
}
