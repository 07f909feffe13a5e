// Dragging a thread from the list onto a folder in the sidebar. The list
// writes the drag data and tells this store which thread is on the move; the
// sidebar reads the store to decide which rows accept it (while a drag is
// over a row the browser hides the data itself) and reads the data on drop.
import { useSyncExternalStore } from "react";
import { Listeners } from "./listeners";

export const threadDragType = "application/x-varlo-thread";

export interface DraggedThread {
  threadId: string;
  accountId: string;
}

// What a drop on a folder (or the "Move to" menu) does, by the folder's
// role; roles without an action (sent, drafts, anything unknown) accept
// nothing.
export type DropAction = "move" | "archive" | "trash";

export function dropActionForRole(role: string): DropAction | null {
  switch (role) {
    case "inbox":
    case "spam":
    case "custom":
      return "move";
    case "archive":
      return "archive";
    case "trash":
      return "trash";
    default:
      return null;
  }
}

// Puts the thread on a drag that may only move.
export function writeThreadDrag(data: DataTransfer, thread: DraggedThread): void {
  data.setData(threadDragType, JSON.stringify({ threadId: thread.threadId, accountId: thread.accountId }));
  data.effectAllowed = "move";
}

// The dragged thread from drag data; anything that is not a JSON object with
// the two texts (another program's drag, a hand-made drop) is no thread.
export function parseThreadDrag(text: string): DraggedThread | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  const { threadId, accountId } = value as { threadId?: unknown; accountId?: unknown };
  if (typeof threadId !== "string" || typeof accountId !== "string") return null;
  return { threadId, accountId };
}

export function readThreadDrag(data: DataTransfer | null): DraggedThread | null {
  if (!data) return null;
  return parseThreadDrag(data.getData(threadDragType));
}

let dragged: DraggedThread | null = null;
const listeners = new Listeners();

function set(next: DraggedThread | null) {
  dragged = next;
  listeners.notify();
}

// The thread being dragged now: the list calls start on drag start and end
// on drag end (also a cancelled one).
export const threadDrag = {
  get: () => dragged,
  start: (thread: DraggedThread) => set({ threadId: thread.threadId, accountId: thread.accountId }),
  end: () => set(null),
  subscribe: listeners.subscribe,
};

export function useDraggedThread(): DraggedThread | null {
  return useSyncExternalStore(threadDrag.subscribe, threadDrag.get);
}

// Whether a folder row takes the thread being dragged: only a row of the
// thread's own account whose role has a drop action.
export function acceptsDrop(dragged: DraggedThread | null, folderAccountId: string, role: string): DropAction | null {
  if (!dragged || dragged.accountId !== folderAccountId) return null;
  return dropActionForRole(role);
}

// The root follows every drag of the page: a drag that carries a thread
// (written by its source in its own dragstart handler, before this listener
// on the document runs) becomes the dragged thread until it ends, so a
// source needs only writeThreadDrag.
export function trackThreadDrags(target: Document = document): () => void {
  const onStart = (event: DragEvent) => {
    const thread = readThreadDrag(event.dataTransfer);
    if (thread) threadDrag.start(thread);
  };
  const onEnd = () => {
    if (dragged) threadDrag.end();
  };
  target.addEventListener("dragstart", onStart);
  target.addEventListener("dragend", onEnd);
  target.addEventListener("drop", onEnd);
  return () => {
    target.removeEventListener("dragstart", onStart);
    target.removeEventListener("dragend", onEnd);
    target.removeEventListener("drop", onEnd);
  };
}
