// The open conversation's state: its messages, which are expanded, which
// may load remote images, and what the toolbar and drafts do.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useParams } from "@tanstack/react-router";
import { useEffect, useMemo, useRef, useState } from "react";
import { discardDraft as discardDraftMessage, useRunningMove, useThreadActions } from "@/features/actions";
import { api, debugLog } from "@/lib/api";
import { useComposeStart } from "@/features/composer";
import { usePrintThread, usePublishPrintView } from "@/features/print";
import { remoteImagesQuery, sidebarQuery, threadQuery } from "@/lib/queries";
import { queryKeys } from "@/lib/query-keys";
import { imagesShown } from "@/lib/images-shown";
import type { ThreadDetail } from "./types";

const asThreadDetail = (data: unknown) => data as ThreadDetail;

export type ReplyKind = "reply" | "all" | "forward";

export function useConversation(threadId: string) {
  const client = useQueryClient();
  const compose = useComposeStart();
  const { folderId } = useParams({ strict: false }) as { folderId?: string };
  const query = useQuery({ ...threadQuery(threadId), select: asThreadDetail });
  const actions = useThreadActions();
  const sidebar = useQuery(sidebarQuery).data;
  const alwaysLoad = useQuery(remoteImagesQuery).data;
  const data = query.data;
  const messages = useMemo(() => [...(data?.messages ?? [])].reverse(), [data]);
  const newest = messages[0]?.message.id;

  // Expansion: the newest message, and while the first load settles, a
  // newer newest one takes over.
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const settled = useRef(false);
  useEffect(() => {
    if (!newest || settled.current) return;
    setExpanded(new Set([newest]));
    if (!query.isFetching) settled.current = true;
  }, [newest, query.isFetching]);
  const toggle = (id: string) =>
    setExpanded((s) => {
      const next = new Set(s);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  // Marked read once for this opening.
  const autoRead = useRef(false);
  useEffect(() => {
    if (!data || query.isFetching || autoRead.current) return;
    autoRead.current = true;
    const unread = data.thread.unread === true;
    debugLog(`auto-read effect thread=${threadId} wasUnread=${unread} handled=${unread}`);
    if (!unread) return;
    void actions.markRead({ threadId, accountId: data.thread.account_id, viewedFolderId: folderId ?? "" });
  }, [data, query.isFetching, threadId, actions, folderId]);

  const [unblocked, setUnblocked] = useState<Set<string>>(new Set());
  const printing = usePrintThread();
  const printView = useMemo(() => ({ unblocked }), [unblocked]);
  usePublishPrintView(threadId, printView);
  const allowSender = useMutation({
    mutationFn: ({ accountId, email }: { accountId: string; email: string; messageId: string }) =>
      api.Settings.AllowImagesFrom(accountId, email),
    onMutate: ({ messageId }) => setUnblocked((s) => new Set(s).add(messageId)),
    onSuccess: () => {
      void client.invalidateQueries({ queryKey: queryKeys.threadOf(threadId) });
      void client.invalidateQueries({ queryKey: queryKeys.imageAllowlist });
    },
    onError: (_e, { messageId }) =>
      setUnblocked((s) => {
        const next = new Set(s);
        next.delete(messageId);
        return next;
      }),
  });
  const showImages = (id: string) => {
    imagesShown.add(id);
    setUnblocked((s) => new Set(s).add(id));
  };
  const remoteAllowed = (id: string, senderAllowed: boolean) => alwaysLoad === true || senderAllowed || unblocked.has(id);

  // ---- actions ----
  // The actions show at once and the list moves the selection on, so the
  // toolbar never waits for the program.
  const target = { threadId, accountId: data?.thread.account_id ?? "", viewedFolderId: folderId ?? "" };
  // A move of this thread still waiting for the program, however it began.
  const moving = useRunningMove(threadId);
  const moveThread = (kind: "archive" | "delete") => void (kind === "archive" ? actions.archive(target) : actions.trash(target));
  const toggleRead = (unread: boolean) => void (unread ? actions.markRead(target) : actions.markUnread(target));
  const startReply = (kind: ReplyKind) => {
    const m = messages[0]?.message;
    if (!m) return;
    // The starter reports its own failures to the console.
    if (kind === "forward") void compose.forward(threadId, { messageId: m.id });
    else void compose.reply(threadId, { all: kind === "all", messageId: m.id });
  };

  // ---- drafts ----
  const [discarding, setDiscarding] = useState<string | null>(null);
  const editDraft = (messageId: string) => compose.editDraftMessage(threadId, messageId);
  const discardDraft = (messageId: string) => {
    if (!data) return;
    const remaining = messages.filter((d) => d.message.id !== messageId);
    if (!remaining.some((d) => expanded.has(d.message.id)) && remaining[0]) {
      setExpanded(new Set([remaining[0].message.id]));
    }
    void discardDraftMessage({
      threadId,
      messageId,
      only: remaining.length === 0,
      draftsLeft: remaining.some((d) => d.is_draft),
    });
  };

  const own = sidebar?.accounts.find((a) => a.account.id === data?.thread.account_id)?.account.email ?? "";

  return {
    query,
    data,
    messages,
    newest,
    own,
    expanded,
    setExpanded,
    toggle,
    printing,
    printView,
    allowSender,
    showImages,
    remoteAllowed,
    moving,
    moveThread,
    toggleRead,
    startReply,
    newMessage: (...args: Parameters<typeof compose.newMessage>) => void compose.newMessage(...args),
    discarding,
    setDiscarding,
    editDraft,
    discardDraft,
  };
}

export type ConversationState = ReturnType<typeof useConversation>;
