// A thread dropped on a folder: archive, delete or move through the action
// engine, so the row leaves at once and the drop can be undone.
import { useParams } from "@tanstack/react-router";
import { useCallback } from "react";
import { useThreadActions } from "@/features/actions";
import type { DropAction } from "@/lib/drag";

export interface DropDestination {
  folderId: string;
  action: DropAction;
}

export function useMoveDroppedThread() {
  const actions = useThreadActions();
  const params = useParams({ strict: false }) as { folderId?: string };
  const viewed = params.folderId ?? "";
  return useCallback(
    async (thread: { threadId: string; accountId: string }, to: DropDestination) => {
      const target = { threadId: thread.threadId, accountId: thread.accountId, viewedFolderId: viewed };
      if (to.action === "archive") await actions.archive(target);
      else if (to.action === "trash") await actions.trash(target);
      else await actions.move(target, to.folderId);
    },
    [actions, viewed],
  );
}
