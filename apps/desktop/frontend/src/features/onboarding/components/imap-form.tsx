import { useId, useState } from "react";
import { Button } from "@/components/ui/button";
import { Spinner } from "@/components/ui/spinner";
import { Switch } from "@/components/ui/switch";
import { accountsApi } from "@/features/accounts";
import { errorMessage } from "@/lib/errors";
import {
  emptyManual,
  manualFromSettings,
  presets,
  presetSettings,
  routeByDomain,
  routeByHost,
  settingsFromManual,
  type Hint,
  type ImapDetection,
  type ManualFields,
  type Preset,
  type PresetId,
  type Security,
} from "../lib/providers";
import { Actions, BackAndSubmit, ErrorText, Field, FlowForm, FlowHeader, openLink, Steps } from "./form";
import { GmailForm } from "./gmail-form";
import { browserOpened } from "./provider-picker";

type Step = "credentials" | "manual" | "microsoft";

// Where the plain form hands over to another provider's form.
type Handoff = { to: "gmail" } | { to: "preset"; preset: PresetId } | null;

export function ImapForm({
  preset: presetId,
  initialEmail = "",
  onBack,
  onAdded,
}: {
  preset?: PresetId;
  initialEmail?: string;
  onBack: () => void;
  onAdded: () => Promise<void>;
}) {
  const preset: Preset | undefined = presetId ? presets[presetId] : undefined;
  const [step, setStep] = useState<Step>("credentials");
  const [handoff, setHandoff] = useState<Handoff>(null);
  const [email, setEmail] = useState(initialEmail);
  const [password, setPassword] = useState("");
  const [smtpPassword, setSmtpPassword] = useState("");
  const [separateSmtp, setSeparateSmtp] = useState(false);
  const [manual, setManual] = useState<ManualFields>(emptyManual);
  const [hint, setHint] = useState<Hint | null>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");
  const [manualError, setManualError] = useState("");

  if (handoff?.to === "gmail") {
    return <GmailForm initialEmail={email.trim()} onBack={() => setHandoff(null)} onAdded={onAdded} />;
  }
  if (handoff?.to === "preset") {
    return <ImapForm preset={handoff.preset} initialEmail={email.trim()} onBack={() => setHandoff(null)} onAdded={onAdded} />;
  }

  const add = async (fields: ManualFields, fromCredentials: boolean) => {
    await accountsApi
      .addImap({
        email: email.trim(),
        password,
        smtp_password: separateSmtp ? smtpPassword : "",
        settings: settingsFromManual(fields),
      })
      .then(onAdded)
      .catch((failure: unknown) => {
        // The user can correct whatever the server refused.
        setManualError(errorMessage(failure, "Could not add this account. Check the settings and try again."));
        if (fromCredentials) setStep("manual");
      });
  };

  const onContinue = async () => {
    setError("");
    setManualError("");
    if (preset) {
      const fields = manualFromSettings(presetSettings(preset, email));
      setManual(fields);
      setHint(preset.hint);
      setRunning(true);
      await add(fields, true);
      setRunning(false);
      return;
    }
    const route = routeByDomain(email);
    if (route.to !== "detect") {
      setHandoff(route);
      return;
    }
    setRunning(true);
    let detection: ImapDetection;
    try {
      detection = (await accountsApi.detectImap(email.trim())) as ImapDetection;
    } catch (failure) {
      setError(errorMessage(failure, "Could not check this address. Try again."));
      setRunning(false);
      return;
    }
    const byHost = routeByHost(detection.settings?.imap?.host ?? "");
    if (byHost && byHost.to !== "detect") {
      setRunning(false);
      setHandoff(byHost);
      return;
    }
    const fields = manualFromSettings(detection.settings);
    setManual(fields);
    setHint(detection.app_password_hint ? { text: detection.app_password_hint, url: detection.app_password_doc_url } : null);
    if (detection.oauth_provider === "outlook") {
      setRunning(false);
      setStep("microsoft");
    } else if (detection.found) {
      await add(fields, true);
      setRunning(false);
    } else {
      setRunning(false);
      setStep("manual");
    }
  };

  if (step === "microsoft") {
    return <MicrosoftStep onBack={() => setStep("credentials")} onAdded={onAdded} />;
  }

  if (step === "manual") {
    return (
      <ManualStep
        manual={manual}
        setManual={setManual}
        password={password}
        setPassword={setPassword}
        separateSmtp={separateSmtp}
        setSeparateSmtp={setSeparateSmtp}
        smtpPassword={smtpPassword}
        setSmtpPassword={setSmtpPassword}
        hint={hint}
        error={manualError}
        running={running}
        onBack={() => {
          setManualError("");
          setStep("credentials");
        }}
        onSubmit={async () => {
          setRunning(true);
          setManualError("");
          await add(manual, false);
          setRunning(false);
        }}
      />
    );
  }

  return (
    <FlowForm ready={!running && email.trim() !== "" && password !== ""} onSubmit={() => void onContinue()}>
      <FlowHeader
        title={preset ? preset.title : "Connect via IMAP"}
        intro={preset ? preset.intro : "Enter your email and password. We'll look up the right server settings automatically."}
      />
      {preset ? <Steps steps={preset.steps} /> : null}
      <Field label="Email" value={email} onChange={setEmail} type="email" autoFocus={initialEmail === ""} autoComplete="email" />
      <Field
        label={preset ? preset.passwordLabel : "Password"}
        value={password}
        onChange={setPassword}
        type="password"
        placeholder={preset?.passwordPlaceholder}
        autoFocus={initialEmail !== ""}
      />
      <ErrorText>{error}</ErrorText>
      <BackAndSubmit label="Continue" running={running} ready={email.trim() !== "" && password !== ""} onBack={onBack} />
    </FlowForm>
  );
}

function SecuritySelect({ label, value, onChange }: { label: string; value: Security; onChange: (v: Security) => void }) {
  const id = useId();
  return (
    <div className="space-y-1.5">
      <label htmlFor={id} className="block text-sm font-medium">
        {label}
      </label>
      <select
        id={id}
        value={value}
        onChange={(e) => onChange(e.target.value === "starttls" ? "starttls" : "tls")}
        className="h-8 w-full rounded-md border border-input bg-background px-2 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring"
      >
        <option value="tls">TLS</option>
        <option value="starttls">STARTTLS</option>
      </select>
    </div>
  );
}

function ServerBox({
  legend,
  host,
  port,
  security,
  onHost,
  onPort,
  onSecurity,
}: {
  legend: string;
  host: string;
  port: string;
  security: Security;
  onHost: (v: string) => void;
  onPort: (v: string) => void;
  onSecurity: (v: Security) => void;
}) {
  return (
    <fieldset className="space-y-2 rounded-lg border p-3">
      <legend className="px-1 text-sm font-medium">{legend}</legend>
      <Field label="Host" value={host} onChange={onHost} />
      <div className="grid grid-cols-2 gap-2">
        <Field label="Port" value={port} onChange={onPort} type="number" min={1} max={65535} inputMode="numeric" />
        <SecuritySelect label="Security" value={security} onChange={onSecurity} />
      </div>
    </fieldset>
  );
}

function ManualStep(props: {
  manual: ManualFields;
  setManual: (m: ManualFields) => void;
  password: string;
  setPassword: (v: string) => void;
  separateSmtp: boolean;
  setSeparateSmtp: (v: boolean) => void;
  smtpPassword: string;
  setSmtpPassword: (v: string) => void;
  hint: Hint | null;
  error: string;
  running: boolean;
  onBack: () => void;
  onSubmit: () => Promise<void>;
}) {
  const { manual, setManual, hint } = props;
  const switchId = useId();
  const edit = (change: Partial<ManualFields>) => setManual({ ...manual, ...change });
  return (
    <form
      className="space-y-3"
      onSubmit={(e) => {
        e.preventDefault();
        if (!props.running) void props.onSubmit();
      }}
    >
      <FlowHeader title="Server settings" intro="We couldn't confirm these automatically. Check them and add the account." />
      <ErrorText>{props.error}</ErrorText>
      <Field label="Username" value={manual.username} onChange={(v) => edit({ username: v })} />
      <Field label="Password" value={props.password} onChange={props.setPassword} type="password">
        {hint ? (
          <p className="flex flex-wrap items-center gap-x-2 text-xs text-muted-foreground">
            {hint.text}
            {hint.url ? (
              <Button size="sm" variant="ghost" className="h-6 px-1.5" onClick={() => openLink(hint.url)}>
                Learn how
              </Button>
            ) : null}
          </p>
        ) : null}
      </Field>
      <div className="grid grid-cols-2 gap-3">
        <ServerBox
          legend="Incoming (IMAP)"
          host={manual.imapHost}
          port={manual.imapPort}
          security={manual.imapSecurity}
          onHost={(v) => edit({ imapHost: v })}
          onPort={(v) => edit({ imapPort: v })}
          onSecurity={(v) => edit({ imapSecurity: v })}
        />
        <ServerBox
          legend="Outgoing (SMTP)"
          host={manual.smtpHost}
          port={manual.smtpPort}
          security={manual.smtpSecurity}
          onHost={(v) => edit({ smtpHost: v })}
          onPort={(v) => edit({ smtpPort: v })}
          onSecurity={(v) => edit({ smtpSecurity: v })}
        />
      </div>
      <div className="flex items-center gap-2">
        <Switch id={switchId} checked={props.separateSmtp} onCheckedChange={props.setSeparateSmtp} />
        <label htmlFor={switchId} className="text-sm">
          SMTP uses different credentials
        </label>
      </div>
      {props.separateSmtp ? (
        <Field label="SMTP password" value={props.smtpPassword} onChange={props.setSmtpPassword} type="password" />
      ) : null}
      <BackAndSubmit label="Add account" running={props.running} onBack={props.onBack} />
    </form>
  );
}

function MicrosoftStep({ onBack, onAdded }: { onBack: () => void; onAdded: () => Promise<void> }) {
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");
  const signIn = async () => {
    setRunning(true);
    setError("");
    try {
      await accountsApi.addOutlook();
      await onAdded();
    } catch (failure) {
      setError(errorMessage(failure, "Could not add this account. Try again."));
      setRunning(false);
    }
  };
  return (
    <div className="space-y-4">
      <FlowHeader
        title="Use Microsoft sign-in"
        intro="Microsoft doesn't allow password sign-in for this address anymore. Connect it with your Microsoft account instead."
      />
      {running ? <p className="text-sm text-muted-foreground">{browserOpened}</p> : null}
      <ErrorText>{error}</ErrorText>
      <Actions>
        <Button onClick={onBack} disabled={running}>
          Back
        </Button>
        <Button variant="default" disabled={running} onClick={() => void signIn()}>
          {running ? <Spinner /> : null}
          Sign in with Microsoft
        </Button>
      </Actions>
    </div>
  );
}
