import { useState } from "react";
import { Button } from "@/components/ui/button";
import { accountsApi } from "@/features/accounts";
import { cn } from "@/lib/cn";
import { links } from "../lib/providers";
import { Actions, BackAndSubmit, ErrorText, Field, FlowForm, FlowHeader, Steps, useAdding } from "./form";
import { ImapForm } from "./imap-form";
import { ProviderMark } from "./provider-mark";

type Choice = "token" | "imap";

export function FastmailFlow({ onBack, onAdded }: { onBack: () => void; onAdded: () => Promise<void> }) {
  const [choice, setChoice] = useState<Choice>("token");
  const [step, setStep] = useState<"choice" | Choice>("choice");
  if (step === "imap") return <ImapForm preset="fastmail" onBack={() => setStep("choice")} onAdded={onAdded} />;
  if (step === "token") return <TokenForm onBack={() => setStep("choice")} onAdded={onAdded} />;
  const option = (id: Choice, title: string, text: string, badge?: string) => (
    <label
      className={cn(
        "flex cursor-pointer items-start gap-3 rounded-lg border p-3 has-[:focus-visible]:ring-2 has-[:focus-visible]:ring-ring",
        choice === id && "border-primary ring-1 ring-primary dark:border-foreground/60 dark:ring-foreground/60",
      )}
    >
      <input
        type="radio"
        name="fastmail-method"
        className="mt-1 accent-primary"
        checked={choice === id}
        onChange={() => setChoice(id)}
      />
      <span className="space-y-0.5">
        <span className="flex items-center gap-2 text-sm font-medium">
          {title}
          {badge ? <span className="rounded-full bg-primary px-2 py-0.5 text-xs text-primary-foreground">{badge}</span> : null}
        </span>
        <span className="block text-sm text-muted-foreground">{text}</span>
      </span>
    </label>
  );
  return (
    <div className="space-y-4">
      <div className="flex items-center gap-3">
        <ProviderMark id="fastmail" className="size-8" />
        <FlowHeader title="Connect Fastmail" intro="How should Varlo sign in?" />
      </div>
      <div role="radiogroup" aria-label="Sign-in method" className="space-y-2">
        {option("token", "API token", "Faster sync through Fastmail’s own API.", "Recommended")}
        {option("imap", "IMAP with an app password", "Standard mail protocols.")}
      </div>
      <p className="text-xs text-muted-foreground">Both need a Fastmail plan above Basic.</p>
      <Actions>
        <Button onClick={onBack}>Back</Button>
        <Button variant="default" onClick={() => setStep(choice)}>
          Continue
        </Button>
      </Actions>
    </div>
  );
}

function TokenForm({ onBack, onAdded }: { onBack: () => void; onAdded: () => Promise<void> }) {
  const [token, setToken] = useState("");
  const { running, error, setError, submit } = useAdding(async () => {
    await accountsApi.addFastmail(token.trim());
    await onAdded();
  }, "Could not add this account. Check the token and try again.");
  return (
    <FlowForm ready={!running && token.trim() !== ""} onSubmit={() => void submit()}>
      <FlowHeader
        title="Connect Fastmail with an API token"
        intro="An API token lets Varlo use your mail without your Fastmail password."
      />
      <Steps
        steps={[
          { text: "Open Fastmail's security settings.", link: { label: "Privacy & Security", url: links.fastmailSecurity } },
          {
            text: "Under API tokens, create a new token with access to Mail and Mail submission, and leave Read-only access off.",
          },
          { text: "Paste the token below." },
        ]}
      />
      <Field label="API token" value={token} onChange={setToken} type="password" placeholder="fmu1-" autoFocus />
      <ErrorText>{error}</ErrorText>
      <BackAndSubmit
        label="Add account"
        running={running}
        ready={token.trim() !== ""}
        onBack={() => {
          setToken("");
          setError("");
          onBack();
        }}
      />
    </FlowForm>
  );
}
