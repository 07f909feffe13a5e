// The provider picker and, once a provider is chosen, its flow. Used by the
// welcome screen and by the "Add account" dialog.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { accountsApi } from "@/features/accounts";
import { errorMessage } from "@/lib/errors";
import { queryKeys } from "@/lib/query-keys";
import { FastmailFlow } from "./fastmail-flow";
import { GmailForm } from "./gmail-form";
import { ImapForm } from "./imap-form";
import { ProviderPicker, type PickerChoice } from "./provider-picker";

type Flow = "picker" | "google" | "icloud" | "yahoo" | "fastmail" | "imap";

export function AddAccountFlow({
  onDone,
  onSigningInChange,
}: {
  onDone?: () => void;
  onSigningInChange?: (signingIn: boolean) => void;
}) {
  const queryClient = useQueryClient();
  const [flow, setFlow] = useState<Flow>("picker");
  const [signingIn, setSigningIn] = useState(false);
  const [error, setError] = useState("");
  const mounted = useRef(true);
  // A sign-in the user cancelled ends in an error that is no news to them.
  const cancelled = useRef(false);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  useEffect(() => onSigningInChange?.(signingIn), [signingIn, onSigningInChange]);

  const added = async () => {
    await queryClient.invalidateQueries({ queryKey: queryKeys.sidebar });
    if (mounted.current) {
      setFlow("picker");
      onDone?.();
    }
  };

  const outlook = async () => {
    setError("");
    cancelled.current = false;
    setSigningIn(true);
    try {
      await accountsApi.addOutlook();
      if (mounted.current) setSigningIn(false);
      await added();
    } catch (failure) {
      if (!mounted.current) return;
      setSigningIn(false);
      if (!cancelled.current) setError(errorMessage(failure, "Could not connect this Outlook.com account. Try again."));
    }
  };

  const choose = (choice: PickerChoice) => {
    if (choice === "outlook") {
      void outlook();
      return;
    }
    setError("");
    setFlow(choice);
  };

  const back = () => setFlow("picker");
  switch (flow) {
    case "google":
      return <GmailForm onBack={back} onAdded={added} />;
    case "icloud":
    case "yahoo":
      return <ImapForm preset={flow} onBack={back} onAdded={added} />;
    case "imap":
      return <ImapForm onBack={back} onAdded={added} />;
    case "fastmail":
      return <FastmailFlow onBack={back} onAdded={added} />;
    default:
      return (
        <ProviderPicker
          onChoose={choose}
          signingIn={signingIn}
          error={error}
          onCancel={() => {
            cancelled.current = true;
            void accountsApi.cancelSignIn().catch(() => undefined);
          }}
        />
      );
  }
}
