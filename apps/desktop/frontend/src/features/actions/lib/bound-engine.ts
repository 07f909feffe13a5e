// What screens use to change threads: the actions with their optimistic
// edits, undo and redo. The root layout binds the engine once
// (ActionsHost); until then every call is a no-op.
import { useMemo, useSyncExternalStore } from "react";
import { Listeners } from "@/lib/listeners";
import type { ActionEngine, ThreadTarget } from "./engine";
import type { MoveKind } from "./running-moves";

let engine: ActionEngine | null = null;
const bound = new Listeners();

// The root layout's engine for as long as it is shown.
export function bindEngine(next: ActionEngine): () => void {
  engine = next;
  bound.notify();
  return () => {
    if (engine !== next) return;
    engine = null;
    next.dispose();
    bound.notify();
  };
}

export function currentEngine(): ActionEngine | null {
  return engine;
}

export interface ThreadActions {
  archive(target: ThreadTarget): Promise<void>;
  trash(target: ThreadTarget): Promise<void>;
  move(target: ThreadTarget, folderId: string): Promise<void>;
  snooze(target: ThreadTarget, wakeAt: Date): Promise<void>;
  unsnooze(target: ThreadTarget): Promise<void>;
  markRead(target: ThreadTarget): Promise<void>;
  markUnread(target: ThreadTarget): Promise<void>;
  markAllRead(target: { folderId: string } | { allInboxes: true }): Promise<void>;
}

const done = Promise.resolve();

export const threadActions: ThreadActions = {
  archive: (t) => engine?.run({ kind: "archive" }, t) ?? done,
  trash: (t) => engine?.run({ kind: "trash" }, t) ?? done,
  move: (t, folderId) => engine?.run({ kind: "move", folderId }, t) ?? done,
  snooze: (t, wakeAt) => engine?.run({ kind: "snooze", wakeAt: wakeAt.toISOString() }, t) ?? done,
  unsnooze: (t) => engine?.run({ kind: "unsnooze" }, t) ?? done,
  markRead: (t) => engine?.run({ kind: "mark_read" }, t) ?? done,
  markUnread: (t) => engine?.run({ kind: "mark_unread" }, t) ?? done,
  markAllRead: (target) => engine?.markAllRead(target) ?? done,
};

export function useThreadActions(): ThreadActions {
  return useMemo(() => threadActions, []);
}

const noThread = Promise.resolve(undefined);

// The local thread of a server-search row once it is taken local; undefined
// after a failure, which the engine has already shown.
export function openServerRow(rowId: string): Promise<string | undefined> {
  return engine?.openServerRow(rowId) ?? noThread;
}

// A draft message discarded, with the edits and selection of any removal.
export function discardDraft(p: { threadId: string; messageId: string; only: boolean; draftsLeft: boolean }): Promise<void> {
  return engine?.discardDraft(p) ?? done;
}

export function takeServerRow(rowId: string): Promise<string | undefined> {
  return engine?.takeServerRow(rowId) ?? noThread;
}

export function undo(): Promise<void> {
  return engine?.undo() ?? done;
}

export function redo(): Promise<void> {
  return engine?.redo() ?? done;
}

export function undoSend(draftId: string): Promise<void> {
  return engine?.undoSend(draftId) ?? done;
}

export function pushSendUndo(entry: { draftId: string; token: string; name: string; message?: string }): void {
  engine?.pushSendUndo(entry);
}

const noNames: { undo?: string; redo?: string } = {};
// Follows a store of whichever engine is bound: a screen may subscribe
// before the root layout binds one, or outlive a rebinding.
function followEngine(store: (e: ActionEngine) => { subscribe(listener: () => void): () => void }) {
  return (listener: () => void) => {
    let off = engine ? store(engine).subscribe(listener) : undefined;
    const rebind = () => {
      off?.();
      off = engine ? store(engine).subscribe(listener) : undefined;
      listener();
    };
    const unbind = bound.subscribe(rebind);
    return () => {
      unbind();
      off?.();
    };
  };
}

const subscribeStacks = followEngine((e) => e.stacks);
const subscribeMoves = followEngine((e) => e.moves);

// The names the palette shows as "Undo <name>" and "Redo <name>".
export function useUndoNames(): { undo?: string; redo?: string } {
  return useSyncExternalStore(subscribeStacks, () => engine?.stacks.getNames() ?? noNames);
}

// Whether the undo stack still holds the send of this draft; false once
// the entry expires or is taken.
export function useSendUndoable(draftId: string): boolean {
  return useSyncExternalStore(
    subscribeStacks,
    () => engine?.stacks.undoEntries().some((e) => e.action.kind === "send" && e.action.draftId === draftId) ?? false,
  );
}

// The move of this thread whose call is still running, if any.
export function useRunningMove(threadId: string): MoveKind | undefined {
  return useSyncExternalStore(subscribeMoves, () => engine?.moves.get().get(threadId));
}
