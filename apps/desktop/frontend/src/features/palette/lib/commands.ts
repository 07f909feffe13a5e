// What the keys and the palette's entries do, and the state that decides
// whether they apply now. The key handler and the palette share it so a
// command behaves the same however it is reached.
import { useQueryClient } from "@tanstack/react-query";
import { useNavigate, useParams, useRouter, useRouterState } from "@tanstack/react-router";
import { useRef } from "react";
import { places, redo, undo, useThreadActions, type ThreadTarget } from "@/features/actions";
import { useComposeStart } from "@/features/composer";
import { usePrintThread } from "@/features/print";
import { api, debugLog } from "@/lib/api";
import { shell } from "@/lib/bridge";
import { overlays } from "@/lib/overlays";
import { sidebarQuery } from "@/lib/queries";
import { queryKeys } from "@/lib/query-keys";
import { useAppSearch, useCurrentFolder, useDraftsRule } from "@/lib/route-state";
import { keepDialogs, searchActive, type AppSearch } from "@/lib/search-params";
import { typedSearch } from "@/lib/typed-search";
import { shownList, stepRow, stepUnread } from "@/lib/shown-list";
import { sidebarOpen } from "@/lib/sidebar-open";
import type { FolderRef } from "@/lib/sidebar";
import type { SidebarData } from "@/lib/types";

export interface OpenThread extends ThreadTarget {
  unread: boolean;
  snoozed: boolean;
}

export interface CommandState {
  search: AppSearch;
  path: string;
  folder: FolderRef | undefined;
  // The thread the keys act on: none under the Drafts rule.
  open: OpenThread | undefined;
  listShown: boolean;
  snoozedList: boolean;
  searchActive: boolean;
  searchBoxShown: boolean;
  composerOpen: boolean;
  settingsOpen: boolean;
  sidebar: SidebarData | undefined;
}

interface ThreadData {
  thread?: { account_id?: string; unread?: boolean };
  snooze?: unknown;
}

export const searchBoxSelector = 'input[aria-label="Search conversations"]';

export function focusSearchBox(doc: Document = document): boolean {
  const el = doc.querySelector<HTMLInputElement>(searchBoxSelector);
  if (!el) return false;
  el.focus();
  el.select();
  return true;
}

// The snooze button of the open conversation, where its menu anchors.
export function snoozeAnchor(doc: Document = document): Element | null {
  return doc.querySelector('[role="toolbar"][aria-label="Conversation actions"] button[aria-label="Snooze"]');
}

export function useCommands() {
  const client = useQueryClient();
  const navigate = useNavigate();
  const router = useRouter();
  const search = useAppSearch();
  const path = useRouterState({ select: (s) => s.location.pathname });
  const { threadId, folderId } = useParams({ strict: false }) as { threadId?: string; folderId?: string };
  const folder = useCurrentFolder();
  const draftsRule = useDraftsRule();
  const actions = useThreadActions();
  const compose = useComposeStart();
  const printing = usePrintThread();

  const state = (): CommandState => {
    const sidebar = client.getQueryData<SidebarData>(sidebarQuery.queryKey);
    let open: OpenThread | undefined;
    if (threadId && !draftsRule) {
      const data = client.getQueryData<ThreadData>(queryKeys.threadOf(threadId));
      const row = shownList.get()?.rows.find((r) => r.id === threadId);
      const accountId = data?.thread?.account_id ?? "";
      open = {
        threadId,
        accountId,
        viewedFolderId: folderId ?? "",
        unread: data?.thread?.unread ?? row?.unread ?? false,
        snoozed: !!data?.snooze || path.startsWith("/snoozed"),
      };
    }
    const list = shownList.get();
    const outbox = path.startsWith("/outbox");
    const snoozedList = path.startsWith("/snoozed");
    return {
      search,
      path,
      folder,
      open,
      listShown: !outbox && list !== null,
      snoozedList,
      searchActive: !snoozedList && !outbox && searchActive(search),
      searchBoxShown: !outbox && !snoozedList,
      composerOpen: search.compose !== undefined,
      settingsOpen: search.settings !== undefined,
      sidebar,
    };
  };

  const pendingMore = useRef<(() => void) | null>(null);
  const step = (dir: 1 | -1, unread: boolean) => {
    const list = shownList.get();
    if (!list || list.rows.length === 0) return;
    // Keys pressed before the route caught up step on from the row shown.
    const shown = draftsRule ? threadId : places.shownSelection(threadId);
    const target = unread ? stepUnread(list.rows, shown, dir) : stepRow(list.rows, shown, dir);
    if (target) {
      // The highlight moves in this frame; the route, which swaps the
      // conversation pane, follows after it is painted. A draft opens in
      // the composer and leaves the route as it is.
      if (draftsRule) list.select(target);
      else places.show(threadId, target, () => list.select(target));
      return;
    }
    // Next on the last row asks for more, then moves on once they arrive
    // while the same row is still selected.
    if (unread || dir !== 1 || !shown) return;
    const from = shown;
    const count = list.rows.length;
    pendingMore.current?.();
    const stop = shownList.subscribe(() => {
      const now = shownList.get();
      if (!now || now.rows.length <= count) return;
      stop();
      pendingMore.current = null;
      const at = now.rows.findIndex((r) => r.id === from || r.rowId === from);
      const selected = router.state.location.pathname.split("/").pop();
      if (at >= 0 && (selected === from || selected === now.rows[at]!.id) && at + 1 < now.rows.length) now.select(now.rows[at + 1]!.id);
    });
    pendingMore.current = stop;
    list.more();
  };

  const goSearch = (text: string) => {
    const s = state();
    const next = { ...keepDialogs(search), ...typedSearch(text) } as AppSearch;
    if (s.searchBoxShown) void navigate({ to: ".", search: next });
    else void navigate({ to: "/inbox", search: next });
  };

  const newMessage = () => {
    const s = state();
    const first = s.sidebar?.accounts[0]?.account.id;
    void compose.newMessage(s.open?.accountId || s.folder?.accountId || first);
  };

  const run = {
    next: () => step(1, false),
    previous: () => step(-1, false),
    nextUnread: () => step(1, true),
    previousUnread: () => step(-1, true),
    search: () => void focusSearchBox(),
    searchFor: goSearch,
    back: () => router.history.back(),
    forward: () => router.history.forward(),
    palette: () => overlays.open("palette"),
    sheet: () => overlays.open("shortcuts"),
    reply: (t: ThreadTarget) => void compose.reply(t.threadId, { all: false }),
    replyAll: (t: ThreadTarget) => void compose.reply(t.threadId, { all: true }),
    forwardMessage: (t: ThreadTarget) => void compose.forward(t.threadId),
    archive: (t: ThreadTarget) => void actions.archive(t),
    delete: (t: ThreadTarget) => void actions.trash(t),
    move: (t: ThreadTarget, folder: string) => void actions.move(t, folder),
    markRead: (t: ThreadTarget) => void actions.markRead(t),
    markUnread: (t: ThreadTarget) => void actions.markUnread(t),
    snoozeMenu: (t: OpenThread) => overlays.open("snooze-menu", { target: t, snoozed: t.snoozed, anchor: snoozeAnchor() }),
    snooze: (t: ThreadTarget, wakeAt: Date) => actions.snooze(t, wakeAt),
    unsnooze: (t: ThreadTarget) => void actions.unsnooze(t),
    customSnooze: (t: OpenThread) => overlays.open("custom-snooze", { target: t, snoozed: t.snoozed }),
    // As the open pane shows it (images the user unblocked there).
    print: (t: ThreadTarget) => void printing.print(t.threadId, printing.paneView(t.threadId)),
    exportPdf: (t: ThreadTarget) => void printing.exportPdf(t.threadId, printing.paneView(t.threadId)),
    newMessage,
    undo: () => void undo(),
    redo: () => void redo(),
    markAllRead: (s: CommandState) => {
      if (s.folder) void actions.markAllRead({ folderId: s.folder.id });
      else if (s.path.startsWith("/inbox")) void actions.markAllRead({ allInboxes: true });
    },
    refreshAll: () =>
      void api.Network.RefreshAll().catch((failure: unknown) => {
        console.error("Failed to refresh accounts", failure);
        debugLog("Failed to refresh accounts");
      }),
    settings: (tab: NonNullable<AppSearch["settings"]> = "general") =>
      void navigate({ to: ".", search: { ...search, settings: tab } as AppSearch }),
    sidebar: () => sidebarOpen.toggle(),
    toggleUnreadOnly: () => {
      const next = { ...search } as AppSearch;
      if (next.unread) delete next.unread;
      else next.unread = true;
      void navigate({ to: ".", search: next });
    },
    openFolder: (id: string) => void navigate({ to: "/f/$folderId", params: { folderId: id }, search: keepDialogs(search) }),
    openPath: (to: "/inbox" | "/outbox" | "/snoozed") => void navigate({ to, search: keepDialogs(search) }),
    quit: () => shell().quit(),
  };

  return { state, run };
}

export type Commands = ReturnType<typeof useCommands>;
