// The middle column: the list's title, its options and the search box, over
// the thread list, the search results or the Snoozed threads; the
// conversation pane beside it.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Outlet, useNavigate } from "@tanstack/react-router";
import { useEffect, useState, useSyncExternalStore } from "react";
import {
  committedSearch,
  formatResultCount,
  isSearchActive,
  SearchBox,
  searchRequest,
  startSearch,
  useResultCount,
  type View,
} from "@/features/search";
import { ScreenBoundary } from "@/components/screen-boundary";
import { screenData } from "@/components/screen-data";
import type { SearchInput } from "@/lib/list-types";
import { useAppSearch, useDraftsRule } from "@/lib/route-state";
import { sidebarQuery } from "@/lib/queries";
import { defaultScope, keepDialogs } from "@/lib/search-params";
import { findFolder } from "@/lib/sidebar";
import { ListOptions } from "./list-options";
import { SearchList } from "./search-list";
import { SnoozedList } from "./snoozed-list";
import { ThreadList } from "./thread-list";

export type ListKind = View;

type CountParts = { extras: number; more: boolean };

// The result count arrives after the rows: only the header's count cell reads
// it, so its arrival never renders the list again.
class CountCell {
  private current: CountParts = { extras: 0, more: false };
  private readonly listeners = new Set<() => void>();
  get = (): CountParts => this.current;
  set = (next: CountParts): void => {
    if (next.extras === this.current.extras && next.more === this.current.more) return;
    this.current = next;
    for (const listener of this.listeners) listener();
  };
  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}

function ResultCountText({ cell, request }: { cell: CountCell; request: SearchInput }) {
  const parts = useSyncExternalStore(cell.subscribe, cell.get);
  const count = useResultCount(request, parts.extras, parts.more);
  return (
    <span className="ml-auto shrink-0 text-xs text-muted-foreground tabular-nums" aria-live="polite">
      {count.value === null ? null : count.value === undefined ? (
        <span aria-label="Counting results" className="inline-block h-3 w-16 animate-pulse rounded bg-muted align-middle" />
      ) : (
        formatResultCount(count.value, count.more)
      )}
    </span>
  );
}

export function MailView({ list }: { list: ListKind }) {
  const sidebar = useQuery(sidebarQuery);
  const search = useAppSearch();
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const folder = list.kind === "folder" ? findFolder(sidebar.data, list.folderId) : undefined;
  const folderGone = list.kind === "folder" && sidebar.isSuccess && !folder;
  const draftsRule = useDraftsRule();

  // The folder can disappear while shown (its account removed, a refresh
  // after a rename on the server): leave for All Inboxes as the route would.
  useEffect(() => {
    if (folderGone) void navigate({ to: "/inbox", search: keepDialogs(search), replace: true });
  }, [folderGone, navigate, search]);

  const committed = committedSearch(search, folder?.role);
  const searching = list.kind !== "snoozed" && isSearchActive(committed);
  const request = searchRequest(committed, list);
  const [restart, setRestart] = useState(0);
  const [countCell] = useState(() => new CountCell());

  const title = list.kind === "inbox" ? "All Inboxes" : list.kind === "snoozed" ? "Snoozed" : (folder?.name ?? "");
  return (
    <div className="flex h-full min-w-0 flex-1">
      <section aria-label={title} data-list-column className="flex w-[26rem] shrink-0 flex-col border-r bg-background">
        <header className="flex h-14 shrink-0 items-center gap-2 px-4">
          <h1 className="min-w-0 truncate text-base font-semibold">{title}</h1>
          {searching ? (
            <ResultCountText cell={countCell} request={request} />
          ) : (
            list.kind !== "snoozed" && <ListOptions list={list} folder={folder} />
          )}
        </header>
        {list.kind !== "snoozed" && (
          <SearchBox
            committed={committed}
            defaultScope={defaultScope(folder?.role)}
            currentFolderId={folder?.id}
            sidebar={sidebar.data}
            onResubmit={() => setRestart((n) => n + 1)}
            onSearch={(next) => startSearch(queryClient, searchRequest(next, list))}
          />
        )}
        <ScreenBoundary
          screen="thread list"
          fallback="This list couldn't be shown."
          resetKey={list.kind === "folder" ? list.folderId : list.kind}
          reread={screenData.threadList}
          className="flex-1"
        >
          {list.kind === "snoozed" ? (
            <SnoozedList />
          ) : searching ? (
            <SearchList
              list={list}
              request={request}
              restart={restart}
              sidebar={sidebar.data}
              draftsRule={draftsRule}
              onCount={countCell.set}
            />
          ) : (
            <ThreadList list={list} folder={folder} unreadOnly={committed.unreadOnly} draftsRule={draftsRule} />
          )}
        </ScreenBoundary>
      </section>
      <Outlet />
    </div>
  );
}
