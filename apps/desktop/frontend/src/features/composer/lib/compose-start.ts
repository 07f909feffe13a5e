// Starting and opening drafts: every way into the composer (the sidebar's
// "New message", the thread view's replies, the keys, the Drafts folder, an
// undone send) asks the Compose service for the draft first, keeps the
// record in the draft cache entry, opens the dialog on it and then sets the
// `compose` parameter.
import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useNavigate, useParams } from "@tanstack/react-router";
import { useCallback, useEffect, useMemo } from "react";
import { showToast } from "@/features/actions";
import { api } from "@/lib/api";
import { imagesShown } from "@/lib/images-shown";
import { sidebarQuery } from "@/lib/queries";
import { queryKeys } from "@/lib/query-keys";
import { useCurrentFolder } from "@/lib/route-state";
import { asDraft, composeStore, type DraftAddress, type DraftRecord } from "./compose-state";

export type { DraftAddress, DraftRecord } from "./compose-state";

type Opener = (draft: DraftRecord) => void;

// The opener of the window's router, installed by the composer host so that
// code outside components (the undo stack) can open a draft too.
let installedOpener: Opener | null = null;
let composerOpen = false;

// The open composer's way of stepping aside for another draft: it answers
// whether it did (it cannot while it sends or saves). Another draft never
// replaces it silently, which would leave its draft where no dialog or tab
// shows it.
type StepAside = () => Promise<boolean>;
let openComposer: StepAside | null = null;

export function registerStepAside(stepAside: StepAside): () => void {
  openComposer = stepAside;
  return () => {
    if (openComposer === stepAside) openComposer = null;
  };
}

// An open that cannot happen says so: a key press or a click that did
// nothing on screen reads as a hang.
async function makeRoom(): Promise<boolean> {
  if (!openComposer || (await openComposer())) return true;
  startFailed("The open message is still busy. Try again in a moment.");
  return false;
}

function draftOrThrow(value: unknown): DraftRecord {
  const draft = asDraft(value);
  if (!draft) throw new Error("compose: not a draft");
  return draft;
}

export function useComposeStart() {
  const client = useQueryClient();
  const navigate = useNavigate();
  const folder = useCurrentFolder();
  const { threadId: viewedThread } = useParams({ strict: false }) as { threadId?: string };

  const open = useCallback(
    (draft: DraftRecord) => {
      composeStore.unminimise(draft.id);
      client.setQueryData(queryKeys.draft(draft.id), draft);
      showThenAddress(draft.id, navigate);
    },
    [client, navigate],
  );

  const newMessage = useCallback(
    async (accountId?: string, to?: DraftAddress) => {
      const account = accountId ?? viewedAccount(client, viewedThread) ?? folder?.accountId ?? firstAccount(client);
      if (!account) return;
      try {
        if (!(await makeRoom())) return;
        let draft = draftOrThrow(await api.Compose.StartDraft({ account_id: account }));
        if (to) {
          draft =
            asDraft(
              await api.Compose.SaveDraft({ id: draft.id, to: [to], cc: [], bcc: [], subject: draft.subject, html: draft.html }),
            ) ?? draft;
        }
        composeStore.markNew(draft.id);
        open(draft);
      } catch (failure) {
        console.error("Failed to start a new message", failure);
        startFailed("Couldn't start a new message. Try again.");
      }
    },
    [client, folder?.accountId, open, viewedThread],
  );

  const startFrom = useCallback(
    async (threadId: string, kind: "reply" | "all" | "forward", messageId?: string) => {
      try {
        const message = messageId ?? (await lastMessageOf(client, threadId));
        if (!message) throw new Error("compose: no message to answer");
        if (!(await makeRoom())) return;
        const draft = draftOrThrow(
          kind === "forward"
            ? await api.Compose.StartForward({ thread_id: threadId, message_id: message })
            : await api.Compose.StartReply({ thread_id: threadId, message_id: message, all: kind === "all" }),
        );
        if (remoteImagesAllowed(client, threadId, message)) composeStore.allowImages(draft.id);
        open(draft);
      } catch (failure) {
        console.error(kind === "forward" ? "Failed to start forward" : "Failed to start reply", failure);
        startFailed(kind === "forward" ? "Couldn't start the forward. Try again." : "Couldn't start the reply. Try again.");
      }
    },
    [client, open],
  );

  const reply = useCallback(
    (threadId: string, options: { all?: boolean; messageId?: string } = {}) =>
      startFrom(threadId, options.all ? "all" : "reply", options.messageId),
    [startFrom],
  );
  const forward = useCallback(
    (threadId: string, options: { messageId?: string } = {}) => startFrom(threadId, "forward", options.messageId),
    [startFrom],
  );

  const fromThread = useCallback(
    async (threadId: string, messageId?: string) => {
      try {
        if (!(await makeRoom())) return;
        const draft = draftOrThrow(
          messageId === undefined ? await api.Compose.OpenDraftThread(threadId) : await api.Compose.OpenDraftMessage(threadId, messageId),
        );
        composeStore.rememberThread(draft.id, threadId);
        open(draft);
      } catch (failure) {
        console.error("Failed to open draft", failure);
        startFailed("Couldn't open the draft. Try again.");
      }
    },
    [open],
  );
  const openDraftThread = useCallback((threadId: string) => fromThread(threadId), [fromThread]);
  const editDraftMessage = useCallback((threadId: string, messageId: string) => fromThread(threadId, messageId), [fromThread]);

  // A draft record already at hand (a minimised tab, an undone send), or the
  // id of one the cache holds.
  const openDraft = useCallback(
    (draft: DraftRecord | string) =>
      void makeRoom().then((room) => {
        if (!room) return;
        if (typeof draft !== "string") return open(draft);
        const cached = asDraft(client.getQueryData(queryKeys.draft(draft)));
        if (cached) return open(cached);
        composeStore.unminimise(draft);
        showThenAddress(draft, navigate);
      }),
    [client, navigate, open],
  );

  return useMemo(
    () => ({ newMessage, reply, forward, openDraft, openDraftThread, editDraftMessage }),
    [newMessage, reply, forward, openDraft, openDraftThread, editDraftMessage],
  );
}

// The address names the draft once the dialog is painted, so that neither
// the sidebar nor the list nor the conversation renders before it; unless
// the dialog was closed or moved to another draft meanwhile.
function showThenAddress(draftId: string, navigate: ReturnType<typeof useNavigate>) {
  composeStore.open(draftId);
  requestAnimationFrame(() =>
    setTimeout(() => {
      if (composeStore.get().opening !== draftId) return;
      void navigate({ to: ".", search: (prev: Record<string, unknown>) => ({ ...prev, compose: draftId }), replace: true } as never);
    }, 0),
  );
}

// The composer host calls this once: it makes `reopenUndoneDraft` work from
// outside components and tells it whether a composer is open.
export function useInstallComposeOpener(composing: boolean) {
  const { openDraft } = useComposeStart();
  useEffect(() => {
    installedOpener = openDraft;
    return () => {
      if (installedOpener === openDraft) installedOpener = null;
    };
  }, [openDraft]);
  useEffect(() => {
    composerOpen = composing;
  }, [composing]);
}

// A send taken back: the draft comes back marked edited, into the tabs when
// another composer is open (so that one is not lost), else into the
// composer.
export function reopenUndoneDraft(value: unknown): void {
  const draft = asDraft(value);
  if (!draft) return;
  composeStore.markEdited(draft.id);
  if (composerOpen || !installedOpener) composeStore.minimise(draft);
  else installedOpener(draft);
}

// A composer that could not start leaves nothing on screen to explain the
// key press that did nothing, so the failure is said in a notice.
function startFailed(message: string) {
  showToast(message, { durationMs: 4000 });
}

function viewedAccount(client: QueryClient, threadId: string | undefined): string | undefined {
  if (!threadId) return undefined;
  const open = client.getQueryData(queryKeys.threadOf(threadId)) as { thread?: { account_id?: unknown } } | undefined;
  return typeof open?.thread?.account_id === "string" && open.thread.account_id ? open.thread.account_id : undefined;
}

function firstAccount(client: QueryClient): string | undefined {
  return client.getQueryData(sidebarQuery.queryKey)?.accounts[0]?.account.id;
}

// Replies from a key or the palette answer the thread's last message.
async function lastMessageOf(client: QueryClient, threadId: string): Promise<string | undefined> {
  const pick = (detail: unknown) => {
    const messages = (detail as { messages?: unknown } | undefined)?.messages;
    if (!Array.isArray(messages) || messages.length === 0) return undefined;
    const last = messages[messages.length - 1] as { message?: { id?: unknown } };
    return typeof last?.message?.id === "string" ? last.message.id : undefined;
  };
  return pick(client.getQueryData(queryKeys.threadOf(threadId))) ?? pick(await api.Threads.Get(threadId));
}

// Whether the user allowed the remote images of the message a reply or
// forward quotes: for every message, for its sender, or for this one.
function remoteImagesAllowed(client: QueryClient, threadId: string, messageId: string): boolean {
  if (client.getQueryData(queryKeys.remoteImagesAlwaysLoad) === true || imagesShown.has(messageId)) return true;
  const messages = (client.getQueryData(queryKeys.threadOf(threadId)) as { messages?: unknown } | undefined)?.messages;
  if (!Array.isArray(messages)) return false;
  const entry = messages.find((m) => (m as { message?: { id?: unknown } })?.message?.id === messageId) as { sender_allowed?: unknown } | undefined;
  return entry?.sender_allowed === true;
}
