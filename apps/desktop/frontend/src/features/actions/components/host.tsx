// Binds the action engine to the page's cache and router for as long as the
// root layout is shown, and shows the toast.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { api, debugLog } from "@/lib/api";
import { bindEngine } from "../lib/bound-engine";
import { deferredLog, realClock } from "../lib/clock";
import { ActionEngine, type ActionCalls, type EngineDeps } from "../lib/engine";
import { places } from "../lib/place";
import { serverRows } from "../lib/server-rows";
import { toasts } from "../lib/toast-store";
import { Toaster } from "./toast";

export const bridgeCalls: ActionCalls = {
  archive: (id, viewed) => api.Actions.Archive(id, viewed),
  trash: (id, viewed) => api.Actions.Trash(id, viewed),
  move: (input) => api.Actions.Move(input),
  snooze: (id, wakeAt) => api.Actions.Snooze(id, wakeAt),
  unsnooze: (id) => api.Actions.Unsnooze(id),
  markRead: (id) => api.Actions.MarkRead(id),
  markUnread: (id) => api.Actions.MarkUnread(id),
  markAllRead: (input) => api.Actions.MarkAllRead(input),
  undo: (token) => api.Actions.Undo(token),
  undoSend: (token) => api.Compose.UndoSend(token) as Promise<{ undone: boolean; draft?: { id?: string } }>,
  takeLocal: (input) => api.RemoteSearch.TakeLocal(input) as Promise<{ thread_id: string }>,
  takeLocalAndAct: (input) => api.RemoteSearch.TakeLocalAndAct(input) as Promise<string>,
  awaitAction: (token) => api.RemoteSearch.AwaitAction(token) as Promise<{ thread_id: string; undone: boolean }>,
  logMove: (phase, kind, id) => api.Actions.LogMove(phase, kind, id),
  discardDraftMessage: (threadId, messageId) => api.Compose.DiscardDraftMessage(threadId, messageId) as Promise<void>,
};

// The composer reopens a draft whose send was undone; the app hands it in,
// since the composer itself takes its undo from here.
export function ActionsHost({ openDraft }: { openDraft: EngineDeps["openDraft"] }) {
  const client = useQueryClient();
  useEffect(() => {
    const engine = new ActionEngine({
      client,
      calls: bridgeCalls,
      clock: realClock,
      places,
      serverRows,
      toasts,
      log: deferredLog(debugLog),
      openDraft,
    });
    return bindEngine(engine);
  }, [client, openDraft]);
  return <Toaster />;
}
