import { useNavigate, useParams } from "@tanstack/react-router";
import { useCallback } from "react";
import { useShownSelection } from "@/features/actions";
import { debugLog } from "@/lib/api";
import { useComposeStart } from "@/features/composer";
import type { ThreadListItem } from "@/lib/list-types";
import { useAppSearch } from "@/lib/route-state";
import type { ListKind } from "./mail-view";

// The open thread's id from the route, and a way to open a row.
export function useOpenRow(list: ListKind, draftsRule: boolean) {
  const navigate = useNavigate();
  const search = useAppSearch();
  const { threadId } = useParams({ strict: false }) as { threadId?: string };
  const { openDraftThread } = useComposeStart();

  const openThread = useCallback(
    (id: string, replace = false) => {
      if (list.kind === "folder") {
        void navigate({ to: "/f/$folderId/$threadId", params: { folderId: list.folderId, threadId: id }, search, replace });
      } else if (list.kind === "snoozed") {
        void navigate({ to: "/snoozed/$threadId", params: { threadId: id }, search, replace });
      } else {
        void navigate({ to: "/inbox/$threadId", params: { threadId: id }, search, replace });
      }
    },
    [list, navigate, search],
  );

  const closeThread = useCallback(() => {
    if (list.kind === "folder") void navigate({ to: "/f/$folderId", params: { folderId: list.folderId }, search });
    else if (list.kind === "snoozed") void navigate({ to: "/snoozed", search });
    else void navigate({ to: "/inbox", search });
  }, [list, navigate, search]);

  const open = useCallback(
    (row: ThreadListItem, id: string, replace = false) => {
      debugLog(`row click thread=${id} rowUnread=${row.unread}`);
      if (draftsRule) {
        // Drafts open in the composer.
        void openDraftThread(id);
        return;
      }
      openThread(id, replace);
    },
    [draftsRule, openDraftThread, openThread],
  );

  // An action moving the selection on shows it here before the route follows.
  const selectedId = useShownSelection(threadId);
  return { selectedId, open, openThread, closeThread };
}
