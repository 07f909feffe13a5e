// What ends a composer: send, save and close, minimise, close, discard,
// and stepping aside for another draft. One at a time.
import { useCallback, useEffect, useRef, useState } from "react";
import { pushSendUndo } from "@/features/actions";
import { api } from "@/lib/api";
import { composeStore, reachedServer, type DraftRecord } from "../lib/compose-state";
import { registerStepAside } from "../lib/compose-start";
import { errorMessage } from "@/lib/errors";
import { queryKeys } from "@/lib/query-keys";
import type { Snapshot } from "../lib/autosave";
import { dropFromDraftLists, refreshAfterDraftChange } from "../lib/cache";
import type { Busy, DraftState } from "./use-draft";

export function useDraftActions(draft: DraftRecord, leave: () => void, state: DraftState, attachBusy: number) {
  const { client, latest, gone, saver, read, commitFields, toField, switching } = state;
  const [busy, setBusy] = useState<Busy>(null);
  const [sendError, setSendError] = useState<string | null>(null);
  latest.current.busy = busy;

  const finish = useCallback(() => {
    gone.current = true;
    saver.dispose();
    leave();
  }, [gone, leave, saver]);

  const send = async () => {
    if (latest.current.busy) return;
    commitFields();
    if (latest.current.to.length === 0) {
      toField.current?.focus();
      return;
    }
    setSendError(null);
    setBusy("send");
    latest.current.busy = "send";
    const thread = composeStore.get().threads.get(draft.id);
    try {
      await saver.flush();
      if (thread) dropFromDraftLists(client, thread);
      await api.Compose.Send(draft.id);
      pushSendUndo({ draftId: draft.id, token: draft.id, name: "Send", message: "Message sent" });
      composeStore.markEdited(draft.id, false);
      composeStore.markNew(draft.id, false);
      finish();
    } catch (failure) {
      setSendError(errorMessage(failure, "Something went wrong. Try again."));
      setBusy(null);
    } finally {
      refreshAfterDraftChange(client, true);
    }
  };

  const saveAndClose = async () => {
    if (latest.current.busy || !latest.current.edited) return;
    commitFields();
    setBusy("save");
    latest.current.busy = "save";
    try {
      await saver.flush();
      await api.Compose.PushDraft(draft.id);
      void client.invalidateQueries({ queryKey: queryKeys.sidebar });
      composeStore.markNew(draft.id, false);
      finish();
    } catch (failure) {
      setSendError(errorMessage(failure, "Something went wrong. Try again."));
      setBusy(null);
    }
  };

  const minimise = async (): Promise<boolean> => {
    if (latest.current.busy || switching || attachBusy > 0) return false;
    commitFields();
    composeStore.markNew(draft.id, false);
    if (!latest.current.edited) {
      composeStore.minimise(latest.current.record);
      finish();
      return true;
    }
    setBusy("minimise");
    latest.current.busy = "minimise";
    try {
      const saved = (await saver.flush()) ?? latest.current.record;
      void api.Compose.PushDraft(draft.id).catch(() => undefined);
      void client.invalidateQueries({ queryKey: queryKeys.sidebar });
      composeStore.markEdited(draft.id);
      composeStore.minimise(saved);
      finish();
      return true;
    } catch (failure) {
      setSendError(errorMessage(failure, "Couldn't save the draft. Try again."));
      setBusy(null);
      return false;
    }
  };

  // Closing: the dialog goes at once; the save and push finish behind it.
  // A save that fails there keeps the typed text in a tab, marked edited,
  // so nothing typed is lost.
  const close = () => {
    if (latest.current.busy) return;
    commitFields();
    const record = latest.current.record;
    const wasEdited = latest.current.edited;
    const snapshot = read();
    finish();
    composeStore.markNew(draft.id, false);
    if (wasEdited) {
      saver
        .flush()
        .then(() => api.Compose.PushDraft(draft.id))
        .catch((failure) => {
          console.error("Saving the closed draft failed", failure);
          keepUnsaved(record, snapshot);
        })
        .finally(() => void client.invalidateQueries({ queryKey: queryKeys.sidebar }));
    } else if (!reachedServer(record)) {
      void api.Compose.Discard(draft.id)
        .then(() => client.removeQueries({ queryKey: queryKeys.draft(draft.id), exact: true }))
        .catch((failure) => console.error("Discard failed", failure));
    }
  };

  const flushingOutside = useRef(false);
  const clickOutside = () => {
    if (latest.current.busy || flushingOutside.current) return;
    if (!latest.current.edited) return close();
    commitFields();
    flushingOutside.current = true;
    saver
      .flush()
      .then(() => {
        void api.Compose.PushDraft(draft.id).catch(() => undefined);
        void client.invalidateQueries({ queryKey: queryKeys.sidebar });
        finish();
      })
      .catch((failure) => setSendError(errorMessage(failure, "Couldn't save the draft. Try again.")))
      .finally(() => {
        flushingOutside.current = false;
      });
  };

  const discard = () => {
    if (latest.current.busy) return;
    setBusy("discard");
    const thread = composeStore.get().threads.get(draft.id);
    finish();
    composeStore.forget(draft.id);
    if (thread) dropFromDraftLists(client, thread);
    api.Compose.Discard(draft.id)
      .catch((failure) => console.error("Discard failed", failure))
      .finally(() => {
        // The record goes too, or naming the draft again would open it.
        client.removeQueries({ queryKey: queryKeys.draft(draft.id), exact: true });
        refreshAfterDraftChange(client, false);
      });
  };

  // Another draft opening: this one goes to the tabs with what was written,
  // or goes as closing it would when nothing was.
  const stepAside = useRef<() => Promise<boolean>>(async () => false);
  stepAside.current = async () => {
    if (latest.current.busy || switching || attachBusy > 0) return false;
    if (latest.current.edited) return minimise();
    close();
    return true;
  };
  useEffect(() => registerStepAside(() => stepAside.current()), []);

  return { busy, sendError, send, saveAndClose, minimise, close, clickOutside, discard };
}

export type DraftActions = ReturnType<typeof useDraftActions>;

// A save that failed after the dialog closed: the text stays in a tab.
function keepUnsaved(record: DraftRecord, s: Snapshot) {
  composeStore.markEdited(record.id);
  composeStore.minimise({ ...record, to: s.to, cc: s.cc, bcc: s.bcc, subject: s.subject, html: s.html, unsaved: true });
}
