// The open conversation: subject, toolbar, find bar and messages, newest
// first.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useParams } from "@tanstack/react-router";
import { AlertDialog, DropdownMenu } from "radix-ui";
import { Archive, Clock, Ellipsis, Forward, Mail, MailOpen, Reply, ReplyAll, Trash } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { discardDraft as discardDraftMessage, useRunningMove, useThreadActions } from "@/lib/actions";
import { api, debugLog } from "@/lib/api";
import { useComposeStart } from "@/lib/compose-start";
import { formatSnoozeTime } from "@/lib/format";
import { usePrintThread, usePublishPrintView } from "@/lib/print";
import { remoteImagesQuery, sidebarQuery, threadQuery } from "@/lib/queries";
import { queryKeys } from "@/lib/query-keys";
import { useHour12 } from "@/lib/use-time-format";
import { imagesShown } from "@/lib/images-shown";
import { countMatches, findPattern, firstMatch, ordinal, step, type FindPosition } from "../lib/find";
import { FindContext, type FindApi } from "../lib/find-context";
import { conversationHooks } from "../lib/hooks";
import { collapsesQuotes } from "../lib/quotes";
import { countIn, htmlText, plainParts } from "../lib/text";
import { senderOf, type MessageDetail, type ThreadDetail } from "../lib/types";
import { FindBar } from "./find-bar";
import { MarkedText } from "./marked-text";
import { MessageItem } from "./message-item";
import { IconButton, menuContent, menuItem, TextButton } from "./ui";

const asThreadDetail = (data: unknown) => data as ThreadDetail;

function LoadingConversation() {
  const bar = "rounded bg-muted";
  return (
    <div role="status" aria-label="Loading conversation" className="flex flex-1 flex-col gap-4 p-4">
      <div className={`${bar} h-6 w-2/3`} />
      <div className={`${bar} h-3 w-24`} />
      <div className="flex gap-1">
        {[0, 1, 2].map((k) => (
          <div key={k} className={`${bar} size-8`} />
        ))}
        <div className="mx-1 w-px bg-border" />
        {[0, 1, 2, 3, 4].map((k) => (
          <div key={k} className={`${bar} size-8`} />
        ))}
      </div>
      <div className="flex items-center gap-3">
        <div className={`${bar} size-8 rounded-full`} />
        <div className="flex flex-1 flex-col gap-1.5">
          <div className={`${bar} h-3 w-1/3`} />
          <div className={`${bar} h-3 w-1/2`} />
        </div>
      </div>
      {[90, 100, 95, 80, 60].map((w) => (
        <div key={w} className={`${bar} h-3`} style={{ width: `${w}%` }} />
      ))}
    </div>
  );
}

function dialogOpen(): boolean {
  return document.querySelector('[role="dialog"], [role="alertdialog"], [role="menu"]') !== null;
}

function isTextField(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) return !["button", "checkbox", "radio", "submit", "reset"].includes(el.type);
  return (el as HTMLElement).isContentEditable === true;
}

export function Conversation({ threadId }: { threadId: string }) {
  const client = useQueryClient();
  const compose = useComposeStart();
  const hour12 = useHour12();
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

  // ---- find ----
  const [findOpen, setFindOpen] = useState(false);
  const [findText, setFindText] = useState("");
  const [at, setAt] = useState<FindPosition | null>(null);
  const [wantFirst, setWantFirst] = useState(false);
  const [move, setMove] = useState(0);
  const [frameCounts, setFrameCounts] = useState<Record<string, { pattern: string; count: number }>>({});
  const findInput = useRef<HTMLInputElement>(null);
  const pane = useRef<HTMLDivElement>(null);
  const pattern = findOpen ? findPattern(findText) : null;
  const subject = data?.thread.subject || "";

  const textCounts = useMemo(() => {
    const cache = new Map<string, string[]>();
    return (d: MessageDetail) => {
      let parts = cache.get(d.message.id);
      if (!parts) {
        const html = d.body?.html ?? "";
        parts = html !== "" ? [htmlText(html)] : plainParts(d.body?.text ?? "", collapsesQuotes(d.message.subject || subject));
        cache.set(d.message.id, parts);
      }
      return parts;
    };
  }, [subject]);

  const counts = useMemo(() => {
    if (!pattern) return [];
    return [
      countMatches(pattern, subject || "(no subject)"),
      ...messages.map((d) => {
        // An open frame's own count, once it has counted this pattern;
        // until then the page's count keeps the total steady.
        const r = frameCounts[d.message.id];
        if (expanded.has(d.message.id) && (d.body?.html ?? "") !== "" && r?.pattern === pattern) return r.count;
        return countIn(pattern, textCounts(d));
      }),
    ];
  }, [pattern, subject, messages, expanded, frameCounts, textCounts]);
  const total = counts.reduce((a, b) => a + b, 0);

  // Typing starts from the first match, once every open frame has counted.
  const framesPending = messages.some(
    (d) => expanded.has(d.message.id) && (d.body?.html ?? "") !== "" && frameCounts[d.message.id]?.pattern !== pattern,
  );
  useEffect(() => {
    if (!wantFirst || !pattern || framesPending) return;
    setWantFirst(false);
    setAt(firstMatch(counts));
    setMove((n) => n + 1);
  }, [wantFirst, pattern, framesPending, counts]);

  const onText = (text: string) => {
    setFindText(text);
    setAt(null);
    setWantFirst(true);
  };
  const onStep = useCallback(
    (dir: 1 | -1) => {
      setWantFirst(false);
      setAt((cur) => step(counts, cur, dir));
      setMove((n) => n + 1);
    },
    [counts],
  );
  const closeFind = useCallback(() => {
    setFindOpen(false);
    setFindText("");
    setAt(null);
    setWantFirst(false);
  }, []);
  const openFind = useCallback(() => {
    setFindOpen(true);
    requestAnimationFrame(() => {
      findInput.current?.focus();
      findInput.current?.select();
    });
  }, []);

  // A current match in a collapsed message expands it.
  useEffect(() => {
    if (!at || at.source === 0) return;
    const d = messages[at.source - 1];
    if (d && !expanded.has(d.message.id)) setExpanded((s) => new Set(s).add(d.message.id));
  }, [at, messages, expanded]);

  // Matches the page marks itself (subject, plain text) come into view.
  useEffect(() => {
    const root = pane.current;
    if (!root || !at) return;
    const el = root.querySelector("[data-find-current]");
    if (!el) return;
    const r = el.getBoundingClientRect();
    const p = root.getBoundingClientRect();
    if (r.top < p.top || r.bottom > p.bottom) root.scrollTop += (r.top + r.bottom) / 2 - (p.top + p.bottom) / 2;
  }, [move, at]);

  const findApi: FindApi = useMemo(
    () => ({
      target: { pattern, source: at?.source ?? -1, index: at?.index ?? -1, move },
      reportCount: (messageId, p, count) =>
        setFrameCounts((c) => (c[messageId]?.pattern === p && c[messageId]?.count === count ? c : { ...c, [messageId]: { pattern: p, count } })),
      reveal: (frame, top, bottom) => {
        const root = pane.current;
        if (!root) return;
        const f = frame.getBoundingClientRect();
        const p = root.getBoundingClientRect();
        const a = f.top + top;
        const b = f.top + bottom;
        if (a < p.top || b > p.bottom) root.scrollTop += (a + b) / 2 - (p.top + p.bottom) / 2;
      },
    }),
    [pattern, at, move],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || e.isComposing) return;
      const mod = e.ctrlKey || e.metaKey;
      const k = e.key.toLowerCase();
      if (mod && !e.altKey && k === "f" && !e.shiftKey) {
        if (dialogOpen()) return;
        e.preventDefault();
        openFind();
      } else if (findOpen && mod && !e.altKey && k === "g") {
        if (dialogOpen()) return;
        e.preventDefault();
        onStep(e.shiftKey ? -1 : 1);
      } else if (findOpen && e.key === "Escape") {
        if (dialogOpen()) return;
        const focus = document.activeElement;
        if (isTextField(focus) && !focus?.closest("[data-find-bar]")) return;
        e.preventDefault();
        closeFind();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [findOpen, openFind, onStep, closeFind]);

  // ---- actions ----
  // The actions show at once and the list moves the selection on, so the
  // toolbar never waits for the program.
  const target = { threadId, accountId: data?.thread.account_id ?? "", viewedFolderId: folderId ?? "" };
  // A move of this thread still waiting for the program, however it began.
  const moving = useRunningMove(threadId);
  const moveThread = (kind: "archive" | "delete") => void (kind === "archive" ? actions.archive(target) : actions.trash(target));
  const toggleRead = (unread: boolean) => void (unread ? actions.markRead(target) : actions.markUnread(target));
  const startReply = (kind: "reply" | "all" | "forward") => {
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

  if (query.isPending) return <LoadingConversation />;
  if (!data) {
    return <p className="m-auto text-sm text-muted-foreground">Conversation not found</p>;
  }

  const own = sidebar?.accounts.find((a) => a.account.id === data.thread.account_id)?.account.email ?? "";
  const n = data.thread.message_count || messages.length;
  const subjectMarking = { pattern, first: 0, current: at?.source === 0 ? at.index : -1 };

  return (
    <FindContext.Provider value={findApi}>
      <div className="flex min-h-0 flex-1 flex-col">
        <header className="border-b px-4 pb-2 pt-3">
          <h1 className="mail-text break-words text-lg font-semibold leading-snug">
            <MarkedText text={subject || "(no subject)"} marking={subjectMarking} />
          </h1>
          <p className="mt-0.5 text-xs text-muted-foreground">
            {n} {n === 1 ? "message" : "messages"}
            {data.snooze ? ` · Snoozed until ${formatSnoozeTime(data.snooze.wake_at, hour12)}` : ""}
          </p>
          <div role="toolbar" aria-label="Conversation actions" className="-ml-1.5 mt-2 flex items-center gap-0.5">
            <IconButton label="Reply" disabled={!newest} onClick={() => void startReply("reply")}>
              <Reply />
            </IconButton>
            <IconButton label="Reply all" disabled={!newest} onClick={() => void startReply("all")}>
              <ReplyAll />
            </IconButton>
            <IconButton label="Forward" disabled={!newest} onClick={() => void startReply("forward")}>
              <Forward />
            </IconButton>
            <div role="separator" aria-orientation="vertical" className="mx-1 h-5 w-px bg-border" />
            <IconButton label="Archive" disabled={!!moving} busy={moving === "archive"} onClick={() => moveThread("archive")}>
              <Archive />
            </IconButton>
            <IconButton label="Delete" disabled={!!moving} busy={moving === "trash"} onClick={() => moveThread("delete")}>
              <Trash />
            </IconButton>
            <IconButton
              label="Snooze"
              disabled={!conversationHooks.snooze || !!moving}
              onClick={(e) => conversationHooks.snooze?.(threadId, e.currentTarget)}
            >
              <Clock />
            </IconButton>
            <IconButton
              label={data.thread.unread ? "Mark read" : "Mark unread"}
              disabled={!!moving}
              onClick={() => toggleRead(data.thread.unread)}
            >
              {data.thread.unread ? <MailOpen /> : <Mail />}
            </IconButton>
            <DropdownMenu.Root>
              <DropdownMenu.Trigger asChild>
                <IconButton label="More" disabled={printing.busy(threadId)} busy={printing.busy(threadId)}>
                  <Ellipsis />
                </IconButton>
              </DropdownMenu.Trigger>
              <DropdownMenu.Portal>
                <DropdownMenu.Content align="start" className={menuContent}>
                  <DropdownMenu.Item className={menuItem} onSelect={() => void printing.print(threadId, printView)}>
                    Print <span className="ml-auto text-xs text-muted-foreground">Ctrl+P</span>
                  </DropdownMenu.Item>
                  <DropdownMenu.Item className={menuItem} onSelect={() => void printing.exportPdf(threadId, printView)}>
                    Export as PDF…
                  </DropdownMenu.Item>
                </DropdownMenu.Content>
              </DropdownMenu.Portal>
            </DropdownMenu.Root>
          </div>
        </header>
        {findOpen ? (
          <FindBar
            input={findInput}
            text={findText}
            onText={onText}
            position={ordinal(counts, at)}
            total={total}
            onStep={onStep}
            onClose={closeFind}
          />
        ) : null}
        <div ref={pane} className="min-h-0 flex-1 overflow-y-auto">
          <ul aria-label="Messages">
            {messages.map((d, i) => {
              const id = d.message.id;
              const sender = senderOf(d.message);
              return (
                <MessageItem
                  key={id}
                  detail={d}
                  threadId={threadId}
                  subject={subject}
                  expanded={expanded.has(id)}
                  canCollapse={messages.length > 1}
                  onToggle={() =>
                    setExpanded((s) => {
                      const next = new Set(s);
                      if (next.has(id)) next.delete(id);
                      else next.add(id);
                      return next;
                    })
                  }
                  source={i + 1}
                  remoteAllowed={alwaysLoad === true || d.sender_allowed || unblocked.has(id)}
                  onShowImages={() => {
                    imagesShown.add(id);
                    setUnblocked((s) => new Set(s).add(id));
                  }}
                  onAllowSender={() =>
                    sender?.email && allowSender.mutate({ accountId: d.message.account_id, email: sender.email, messageId: id })
                  }
                  allowingSender={allowSender.isPending && allowSender.variables?.messageId === id}
                  own={own}
                  contactHooks={{ newMessage: (accountId, address) => void compose.newMessage(accountId, address) }}
                  onEditDraft={() => void editDraft(id)}
                  onDiscardDraft={() => setDiscarding(id)}
                />
              );
            })}
          </ul>
        </div>
      </div>
      <AlertDialog.Root open={discarding !== null} onOpenChange={(o) => o || setDiscarding(null)}>
        <AlertDialog.Portal>
          <AlertDialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
          <AlertDialog.Content className="fixed left-1/2 top-1/2 z-50 w-[28rem] max-w-[calc(100%-2rem)] -translate-x-1/2 -translate-y-1/2 rounded-xl border bg-popover p-6 text-popover-foreground shadow-lg outline-none">
            <AlertDialog.Title className="text-base font-semibold">Discard draft?</AlertDialog.Title>
            <AlertDialog.Description className="mt-1 text-sm text-muted-foreground">
              The draft is deleted from this device and from your mail server. You cannot undo this.
            </AlertDialog.Description>
            <div className="mt-5 flex justify-end gap-2">
              <AlertDialog.Cancel asChild>
                <TextButton>Cancel</TextButton>
              </AlertDialog.Cancel>
              <AlertDialog.Action asChild>
                <TextButton
                  variant="destructive"
                  onClick={() => {
                    const id = discarding;
                    setDiscarding(null);
                    if (id) void discardDraft(id);
                  }}
                >
                  Discard
                </TextButton>
              </AlertDialog.Action>
            </div>
          </AlertDialog.Content>
        </AlertDialog.Portal>
      </AlertDialog.Root>
    </FindContext.Provider>
  );
}
