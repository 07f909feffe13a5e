// The composer's fields: From, To, Cc, Bcc and Subject.
import { Spinner } from "@/components/ui/spinner";
import { RecipientField } from "./recipient-field";
import type { DraftState } from "./use-draft";

export function ComposerHeader({ state, disabled }: { state: DraftState; disabled: boolean }) {
  const { accounts, account, switching, switchError, ruleNotice, showCc, showBcc, moveTo, toggleRow, setAddresses } = state;
  const known = accounts.some((a) => a.id === account);
  return (
    <div className="flex shrink-0 flex-col border-b">
      <div className="flex min-h-10 items-center gap-2 border-b px-3">
        <label htmlFor="composer-from" className="w-10 shrink-0 text-sm text-muted-foreground">
          From
        </label>
        <select
          id="composer-from"
          value={known ? account : ""}
          disabled={disabled || switching}
          onChange={(e) => state.chooseAccount(e.target.value)}
          className="h-7 min-w-0 rounded-md bg-transparent pr-6 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50"
        >
          {known ? null : (
            <option value="" disabled>
              Select an account
            </option>
          )}
          {accounts.map((a) => (
            <option key={a.id} value={a.id}>
              {a.email}
            </option>
          ))}
        </select>
        {switching ? <Spinner className="size-3.5" label="Switching account" /> : null}
        <span className="flex-1" />
        {switchError ? (
          <span role="alert" className="text-right text-xs text-destructive">
            {switchError}
          </span>
        ) : ruleNotice ? (
          <span role="status" className="flex items-center gap-2 text-xs text-muted-foreground">
            Switched to {ruleNotice.email} for {ruleNotice.pattern}.
            <button
              type="button"
              className="rounded px-1 font-medium text-foreground underline-offset-2 outline-none hover:underline focus-visible:ring-2 focus-visible:ring-ring"
              onClick={state.undoRule}
            >
              Undo
            </button>
          </span>
        ) : null}
      </div>
      <RecipientField
        ref={state.toField}
        label="To"
        value={state.to}
        accountId={account}
        disabled={disabled}
        onChange={(next) => setAddresses("to", next)}
        moveTargets={[
          { label: "Cc", move: (a) => moveTo("cc", a) },
          { label: "Bcc", move: (a) => moveTo("bcc", a) },
        ]}
        trailing={
          <span className="flex gap-0.5">
            <RowToggle label="Cc" on={showCc} disabled={disabled} onToggle={() => toggleRow("cc")} />
            <RowToggle label="Bcc" on={showBcc} disabled={disabled} onToggle={() => toggleRow("bcc")} />
          </span>
        }
      />
      {showCc ? (
        <RecipientField
          ref={state.ccField}
          label="Cc"
          value={state.cc}
          accountId={account}
          disabled={disabled}
          onChange={(next) => setAddresses("cc", next)}
          moveTargets={[
            { label: "To", move: (a) => moveTo("to", a) },
            { label: "Bcc", move: (a) => moveTo("bcc", a) },
          ]}
        />
      ) : null}
      {showBcc ? (
        <RecipientField
          ref={state.bccField}
          label="Bcc"
          value={state.bcc}
          accountId={account}
          disabled={disabled}
          onChange={(next) => setAddresses("bcc", next)}
          moveTargets={[
            { label: "To", move: (a) => moveTo("to", a) },
            { label: "Cc", move: (a) => moveTo("cc", a) },
          ]}
        />
      ) : null}
      <div className="flex min-h-10 items-center gap-2 px-3">
        <input
          id="composer-subject"
          aria-label="Subject"
          placeholder="Subject"
          value={state.subject}
          disabled={disabled}
          onChange={(e) => state.changeSubject(e.target.value)}
          className="h-8 min-w-0 flex-1 bg-transparent text-sm outline-none placeholder:text-muted-foreground"
        />
      </div>
    </div>
  );
}

function RowToggle({ label, on, disabled, onToggle }: { label: string; on: boolean; disabled: boolean; onToggle(): void }) {
  return (
    <button
      type="button"
      aria-pressed={on}
      disabled={disabled}
      onClick={onToggle}
      className="h-6 rounded px-1.5 text-xs text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring aria-pressed:text-foreground"
    >
      {label}
    </button>
  );
}
