// "Add account", opened from the Accounts tab of Settings.
import { useCallback, useRef, useState } from "react";
import { Dialog } from "@/components/dialog";
import { accountDialogs, accountsApi, useAccountDialogs } from "@/features/accounts";
import { AddAccountFlow } from "./add-account-flow";

export function AddAccountDialog() {
  const { addAccount } = useAccountDialogs();
  // A new key on every opening starts the dialog again at the picker.
  const [generation, setGeneration] = useState(0);
  const signingIn = useRef(false);
  const onSigningInChange = useCallback((v: boolean) => {
    signingIn.current = v;
  }, []);
  const close = () => {
    if (signingIn.current) void accountsApi.cancelSignIn().catch(() => undefined);
    signingIn.current = false;
    accountDialogs.closeAddAccount();
    setGeneration((g) => g + 1);
  };
  return (
    <Dialog
      open={addAccount}
      onOpenChange={(open) => {
        if (!open) close();
      }}
      title="Add account"
      description="Choose a mail provider to connect."
      className="max-h-[calc(100%-2rem)] w-[34rem] overflow-y-auto"
    >
      <div className="mt-4">
        <AddAccountFlow key={generation} onDone={close} onSigningInChange={onSigningInChange} />
      </div>
    </Dialog>
  );
}
