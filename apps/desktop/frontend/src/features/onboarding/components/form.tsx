// The pieces every provider form is made of.
import { useId, useState, type ReactNode } from "react";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { Spinner } from "@/components/ui/spinner";
import { accountsApi } from "@/features/accounts";
import { errorMessage } from "@/lib/errors";
import type { Step } from "../lib/providers";

export function openLink(url: string) {
  void accountsApi.openExternalURL(url).catch(() => undefined);
}

export function LinkButton({ url, children }: { url: string; children: ReactNode }) {
  return (
    <button
      type="button"
      className="rounded-sm font-medium text-primary underline underline-offset-2 outline-none hover:no-underline focus-visible:ring-2 focus-visible:ring-ring dark:text-foreground"
      onClick={() => openLink(url)}
    >
      {children}
    </button>
  );
}

export function FlowHeader({ title, intro }: { title: string; intro?: ReactNode }) {
  return (
    <div className="space-y-1">
      <h2 className="text-base font-semibold">{title}</h2>
      {intro ? <p className="text-sm text-muted-foreground">{intro}</p> : null}
    </div>
  );
}

export function Steps({ steps }: { steps: Step[] }) {
  return (
    <ol className="list-decimal space-y-1 pl-5 text-sm text-muted-foreground">
      {steps.map((s) => (
        <li key={s.text}>
          {s.text}
          {s.link ? (
            <>
              {" "}
              <LinkButton url={s.link.url}>{s.link.label}</LinkButton>
            </>
          ) : null}
        </li>
      ))}
    </ol>
  );
}

export function Field({
  label,
  value,
  onChange,
  type = "text",
  placeholder,
  autoFocus,
  autoComplete,
  inputMode,
  min,
  max,
  children,
}: {
  label: string;
  value: string;
  onChange: (v: string) => void;
  type?: string;
  placeholder?: string;
  autoFocus?: boolean;
  autoComplete?: string;
  inputMode?: "numeric";
  min?: number;
  max?: number;
  children?: ReactNode;
}) {
  const id = useId();
  return (
    <div className="space-y-1.5">
      <label htmlFor={id} className="block text-sm font-medium">
        {label}
      </label>
      <Input
        id={id}
        className="w-full"
        type={type}
        value={value}
        placeholder={placeholder}
        autoFocus={autoFocus}
        autoComplete={autoComplete ?? "off"}
        inputMode={inputMode}
        min={min}
        max={max}
        spellCheck={false}
        onChange={(e) => onChange(e.target.value)}
      />
      {children}
    </div>
  );
}

export function ErrorText({ children }: { children: ReactNode }) {
  if (!children) return null;
  return (
    <p role="alert" className="text-sm text-destructive">
      {children}
    </p>
  );
}

export function Actions({ children }: { children: ReactNode }) {
  return <div className="flex justify-end gap-2 pt-2">{children}</div>;
}

// A provider's form: Enter or its submit button runs `onSubmit` when `ready`.
export function FlowForm({ ready, onSubmit, children }: { ready: boolean; onSubmit: () => void; children: ReactNode }) {
  return (
    <form
      className="space-y-4"
      onSubmit={(e) => {
        e.preventDefault();
        if (ready) onSubmit();
      }}
    >
      {children}
    </form>
  );
}

// Back, and the form's submit button with a spinner while it runs.
export function BackAndSubmit({ label, running, ready = true, onBack }: { label: string; running: boolean; ready?: boolean; onBack: () => void }) {
  return (
    <Actions>
      <Button onClick={onBack} disabled={running}>
        Back
      </Button>
      <Button type="submit" variant="default" disabled={running || !ready}>
        {running ? <Spinner /> : null}
        {label}
      </Button>
    </Actions>
  );
}

// Adding an account from a form: `running` from the submit until `add`
// fails (after a success the flow moves on), and the failure's text, or
// `fallback`, in `error`.
export function useAdding(add: () => Promise<void>, fallback: string) {
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");
  const submit = async () => {
    setRunning(true);
    setError("");
    try {
      await add();
    } catch (failure) {
      setError(errorMessage(failure, fallback));
      setRunning(false);
    }
  };
  return { running, error, setError, submit };
}
