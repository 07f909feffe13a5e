// What the rest of the page takes of the thread actions: the actions with
// their optimistic edits, undo and redo, the toast, and the host the root
// layout shows to bind them.
export {
  bindEngine,
  currentEngine,
  discardDraft,
  openServerRow,
  pushSendUndo,
  redo,
  takeServerRow,
  threadActions,
  undo,
  undoSend,
  useRunningMove,
  useSendUndoable,
  useThreadActions,
  useUndoNames,
  type ThreadActions,
} from "./lib/bound-engine";
export type { ThreadTarget, ThreadAction } from "./lib/engine";
export type { MoveKind } from "./lib/running-moves";
export { showToast, useToast, toasts } from "./lib/toast-store";
export { places, useListPlace, useShownSelection, type ListPlace } from "./lib/place";
export { serverRows, shownServerRows, useServerRowState, useShownServerRows } from "./lib/server-rows";
export { idsText, listKeyText } from "./lib/log-format";
export { ActionsHost } from "./components/host";
