import { Button } from "@/components/ui/button";
import { Spinner } from "@/components/ui/spinner";
import { ProviderMark, type ProviderMarkId } from "./provider-mark";
import { ErrorText } from "./form";

export type PickerChoice = "google" | "icloud" | "outlook" | "yahoo" | "fastmail" | "imap";

const choices: { id: PickerChoice; label: string }[] = [
  { id: "google", label: "Connect Google account" },
  { id: "icloud", label: "Connect iCloud account" },
  { id: "outlook", label: "Connect Outlook.com account" },
  { id: "yahoo", label: "Connect Yahoo account" },
  { id: "fastmail", label: "Connect Fastmail account" },
  { id: "imap", label: "Connect other account (IMAP)" },
];

export const browserOpened = "A browser window has opened. Approve access to your Microsoft account to continue.";

export function ProviderPicker({
  onChoose,
  signingIn,
  error,
  onCancel,
}: {
  onChoose: (choice: PickerChoice) => void;
  signingIn: boolean;
  error: string;
  onCancel: () => void;
}) {
  return (
    <div className="space-y-3">
      <div className="grid gap-2">
        {choices.map((c) => (
          <Button
            key={c.id}
            variant="outline"
            className="h-10 justify-start gap-3 px-3"
            disabled={signingIn}
            onClick={() => onChoose(c.id)}
          >
            {signingIn && c.id === "outlook" ? (
              <Spinner className="size-5" />
            ) : (
              <ProviderMark id={c.id as ProviderMarkId} />
            )}
            {c.label}
          </Button>
        ))}
      </div>
      {signingIn ? (
        <div className="flex items-center justify-between gap-3 rounded-md bg-muted p-3 text-sm">
          <p className="text-muted-foreground">{browserOpened}</p>
          <Button size="sm" onClick={onCancel}>
            Cancel
          </Button>
        </div>
      ) : null}
      <ErrorText>{error}</ErrorText>
    </div>
  );
}
