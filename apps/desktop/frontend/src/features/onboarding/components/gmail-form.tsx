import { TriangleAlert } from "lucide-react";
import { useState } from "react";
import { accountsApi } from "@/features/accounts";
import { links, looksLikeOtherPassword } from "../lib/providers";
import { BackAndSubmit, ErrorText, Field, FlowForm, FlowHeader, Steps, useAdding } from "./form";

export const gmailHint = "App passwords are 16 letters. This looks like a different password.";

export function GmailForm({
  initialEmail = "",
  onBack,
  onAdded,
}: {
  initialEmail?: string;
  onBack: () => void;
  onAdded: () => Promise<void>;
}) {
  const [email, setEmail] = useState(initialEmail);
  const [password, setPassword] = useState("");
  const { running, error, submit } = useAdding(async () => {
    await accountsApi.addGmailAppPassword(email, password);
    await onAdded();
  }, "Could not connect this Gmail account. Try again.");
  const ready = email.trim() !== "" && password !== "";

  return (
    <FlowForm ready={!running && ready} onSubmit={() => void submit()}>
      <FlowHeader
        title="Connect Gmail"
        intro="Varlo connects to Gmail with an app password: a separate password that Google creates for one app. Your Google password will not work here."
      />
      <Steps
        steps={[
          {
            text: "Turn on 2-Step Verification for your Google Account.",
            link: { label: "2-Step Verification", url: links.googleTwoStep },
          },
          {
            text: "Create an app password. Any name works, for example Varlo.",
            link: { label: "App passwords", url: links.googleAppPasswords },
          },
          { text: "Paste the 16-letter password below." },
        ]}
      />
      <Field label="Email" value={email} onChange={setEmail} type="email" autoFocus={initialEmail === ""} autoComplete="email" />
      <Field
        label="App password"
        value={password}
        onChange={setPassword}
        type="password"
        placeholder="abcd efgh ijkl mnop"
        autoFocus={initialEmail !== ""}
      >
        {looksLikeOtherPassword(password) ? (
          <p className="flex items-center gap-1.5 text-xs text-muted-foreground">
            <TriangleAlert className="size-3.5 shrink-0 text-warning" aria-hidden />
            {gmailHint}
          </p>
        ) : null}
      </Field>
      <p className="text-xs text-muted-foreground">
        Google does not offer app passwords to every account: not to accounts that sign in only with a passkey or
        security key, not in Advanced Protection, and not to work or school accounts whose administrator turned them
        off.
      </p>
      <ErrorText>{error}</ErrorText>
      <BackAndSubmit label="Add account" running={running} ready={ready} onBack={onBack} />
    </FlowForm>
  );
}
