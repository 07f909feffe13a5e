// The composer's foot: attachments, errors, the actions and the save state.
import { Paperclip } from "lucide-react";
import { useRef } from "react";
import { Button } from "@/components/ui/button";
import { Spinner } from "@/components/ui/spinner";
import { cn } from "@/lib/cn";
import { formatClock } from "@/lib/format";
import { capText, hintText } from "@/lib/shortcuts";
import { useHour12 } from "@/lib/use-time-format";
import type { AutosaveStatus } from "../lib/autosave";
import { AttachmentChips } from "./attachment-chips";
import type { AttachmentState } from "./use-attachments";
import type { DraftActions } from "./use-draft-actions";

interface ComposerFooterProps {
  files: AttachmentState;
  actions: DraftActions;
  status: AutosaveStatus;
  edited: boolean;
  canSend: boolean;
}

export function ComposerFooter({ files, actions, status, edited, canSend }: ComposerFooterProps) {
  const hour12 = useHour12();
  const fileInput = useRef<HTMLInputElement>(null);
  const { busy, sendError } = actions;
  const disabled = busy !== null;
  const footerStatus = status.failed
    ? "Couldn't save the draft. Retrying..."
    : status.saving
      ? "Saving..."
      : status.savedAt
        ? `Saved at ${formatClock(status.savedAt, hour12)}`
        : "";

  return (
    <>
      {files.attachError ? (
        <p role="alert" className="px-4 pb-1 text-xs text-destructive">
          {files.attachError}
        </p>
      ) : null}
      <AttachmentChips
        pending={files.pending}
        attachments={files.attachments}
        highlight={files.highlight}
        disabled={disabled}
        onRemove={files.removeAttachment}
      />
      {sendError ? (
        <p role="alert" className="px-4 pb-1 text-xs text-destructive">
          {sendError}
        </p>
      ) : null}

      <div className="flex h-14 shrink-0 items-center gap-2 border-t px-4">
        <Button variant="default" disabled={!canSend} onClick={() => void actions.send()} title={`Send (${hintText("send")})`}>
          {busy === "send" ? <Spinner className="size-3.5" /> : null}
          Send
          <kbd className="text-xs">{capText("send")}</kbd>
        </Button>
        <Button disabled={disabled || !edited} onClick={() => void actions.saveAndClose()} title={`Save as Draft (${hintText("saveDraft")})`}>
          {busy === "save" ? <Spinner className="size-3.5" /> : null}
          Save as Draft
        </Button>
        <input
          ref={fileInput}
          type="file"
          multiple
          hidden
          onChange={(e) => {
            const chosen = [...(e.target.files ?? [])];
            e.target.value = "";
            void files.attach(chosen);
          }}
        />
        <Button variant="ghost" disabled={disabled} onClick={() => fileInput.current?.click()}>
          <Paperclip className="size-4" />
          Attach
        </Button>
        <span role="status" className={cn("flex-1 truncate text-xs", status.failed ? "text-destructive" : "text-muted-foreground")}>
          {footerStatus}
        </span>
        <Button variant="ghost" disabled={disabled} onClick={actions.discard} className="text-destructive hover:text-destructive">
          {busy === "discard" ? <Spinner className="size-3.5" /> : null}
          Discard
        </Button>
      </div>
    </>
  );
}
