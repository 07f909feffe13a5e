// One open composer: the fields, the body, the attachments and the actions
// of one draft. It lives from the moment the `compose` parameter names the
// draft until the parameter goes; its timers go with it.
import { Minus, X } from "lucide-react";
import { Dialog as D } from "radix-ui";
import { useEffect, useRef } from "react";
import { Spinner } from "@/components/ui/spinner";
import type { DraftRecord } from "../lib/compose-state";
import { ComposerBody } from "./composer-body";
import { ComposerFooter } from "./composer-footer";
import { ComposerHeader } from "./composer-header";
import { useAttachments } from "./use-attachments";
import { useComposerKeys } from "./use-composer-keys";
import { useDraft } from "./use-draft";
import { useDraftActions } from "./use-draft-actions";

export interface ComposerProps {
  draft: DraftRecord;
  // Removes the `compose` parameter.
  leave(): void;
}

export function Composer({ draft, leave }: ComposerProps) {
  const state = useDraft(draft);
  const files = useAttachments(draft, state.client, state.gone, state.markEdited);
  const actions = useDraftActions(draft, leave, state, files.attachBusy);
  const content = useRef<HTMLDivElement>(null);
  const keys = useComposerKeys(state.latest, actions, content);
  const { body, toField, switching } = state;

  // Focus: the body when the draft has recipients, else To. Asked once;
  // the body takes it whenever its editor arrives.
  useEffect(() => {
    if ((draft.to ?? []).length > 0) body.focusStart();
  }, [body, draft.to]);

  const { busy } = actions;
  const disabled = busy !== null;

  return (
    <D.Content
      ref={content}
      aria-describedby={undefined}
      onKeyDownCapture={keys.onKeyDownCapture}
      onEscapeKeyDown={keys.onEscapeKeyDown}
      // Only a press outside is a click outside. Focus moved out by the page
      // (the list handing it to the row it selects while the editor still
      // loads) closed an untouched composer without a word; the dialog's
      // trap brings it back in instead.
      onPointerDownOutside={(e) => {
        e.preventDefault();
        // Menus and popovers of the composer live in portals outside it.
        const target = e.target as HTMLElement | null;
        if (target?.closest?.("[data-radix-popper-content-wrapper]")) return;
        actions.clickOutside();
      }}
      // To takes the focus in the opening's own turn: put off to a later
      // task, it waited behind whatever else the page had queued.
      onOpenAutoFocus={(e) => {
        e.preventDefault();
        if ((draft.to ?? []).length === 0) toField.current?.focus();
      }}
      onPaste={(e) => {
        if ((e.target as HTMLElement).closest?.(".ProseMirror")) return;
        const pasted = [...e.clipboardData.files];
        if (pasted.length === 0) return;
        e.preventDefault();
        void files.attach(pasted);
      }}
      className="fixed top-1/2 left-1/2 z-50 flex h-[min(40rem,calc(100%-2rem))] w-[min(48rem,calc(100%-2rem))] -translate-x-1/2 -translate-y-1/2 flex-col overflow-hidden rounded-xl border bg-popover text-popover-foreground shadow-xl outline-none"
    >
      <div className="flex h-11 shrink-0 items-center gap-1 border-b pr-2 pl-4">
        <D.Title className="flex-1 text-sm font-semibold">New message</D.Title>
        <button
          type="button"
          aria-label="Minimize"
          title="Minimize"
          disabled={disabled || switching || files.attachBusy > 0}
          onClick={() => void actions.minimise()}
          className="inline-flex size-7 items-center justify-center rounded-md text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50"
        >
          {busy === "minimise" ? <Spinner className="size-3.5" /> : <Minus className="size-4" />}
        </button>
        <button
          type="button"
          aria-label="Close"
          title="Close"
          disabled={disabled}
          onClick={actions.close}
          className="inline-flex size-7 items-center justify-center rounded-md text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50"
        >
          <X className="size-4" />
        </button>
      </div>

      <ComposerHeader state={state} disabled={disabled} />
      <ComposerBody state={state} disabled={disabled} attach={files.attach} />
      <ComposerFooter
        files={files}
        actions={actions}
        status={state.status}
        edited={state.edited}
        canSend={!disabled && state.to.length > 0}
      />
    </D.Content>
  );
}
