import { useEffect, useMemo, useRef } from "react";
import { LoadingOlderPill, SearchFooter, useSearchResults } from "@/features/search";
import { openServerRow, shownServerRows, useListPlace } from "@/features/actions";
import type { SearchInput } from "@/lib/list-types";
import type { SidebarData } from "@/lib/types";
import { useRegisterShownList, type ShownList } from "@/lib/shown-list";
import { useHour12 } from "@/lib/use-time-format";
import { ListMessage, PlaceholderRows } from "./list-states";
import type { ListKind } from "./mail-view";
import { RowMenu } from "./row-menu";
import { rowRem, ThreadRow } from "./thread-row";
import { useOpenRow } from "./use-open-row";
import { useShownLog } from "./use-shown-log";
import { VirtualRows } from "./virtual-rows";

export function SearchList({
  list,
  request,
  restart,
  sidebar,
  draftsRule,
  onCount,
}: {
  list: ListKind;
  request: SearchInput;
  restart: number;
  sidebar: SidebarData | undefined;
  draftsRule: boolean;
  onCount: (count: { extras: number; more: boolean }) => void;
}) {
  const results = useSearchResults(request, true, restart, sidebar);
  const hour12 = useHour12();
  const { selectedId, open, openThread, closeThread } = useOpenRow(list, draftsRule);
  const requestText = JSON.stringify(request);
  useListPlace({
    key: `search=${requestText}`,
    ids: () => results.rows.map((r) => (r.kind === "server" ? r.threadId : r.row.id)),
    selected: () => selectedId,
    select: (id) => (id ? openThread(id) : closeThread()),
  });

  useEffect(() => onCount({ extras: results.countExtras, more: results.countMore }), [results.countExtras, results.countMore, onCount]);

  const logShown = useShownLog(results.isPending ? undefined : results.rows.map((r) => r.row), results.rows);

  // A server row opens as itself: its pane has the thread taken local
  // through `follow`, and the page moves on to that thread when the row is
  // still the open one.
  const selectedRef = useRef(selectedId);
  selectedRef.current = selectedId;
  const latest = useRef({ open, openThread });
  latest.current = { open, openThread };
  useEffect(() => {
    const rows = results.rows.flatMap((r) => (r.kind === "server" ? [r.row] : []));
    const follow = (rowId: string) =>
      void openServerRow(rowId).then((threadId) => {
        if (threadId && selectedRef.current === rowId) latest.current.openThread(threadId, true);
      });
    return shownServerRows.publish(rows, follow);
  }, [results.rows]);

  // The keys move through the rows shown, server rows included.
  const shown = useMemo<ShownList | null>(() => {
    if (results.isPending) return null;
    const rows = results.rows;
    return {
      kind: "search",
      rows: rows.map((r) => {
        const id = r.kind === "server" ? r.threadId : r.row.id;
        return { id, rowId: r.row.id, unread: r.row.unread };
      }),
      select: (id) => {
        const item = rows.find((r) => r.row.id === id || (r.kind === "server" && r.threadId === id));
        if (item) latest.current.open(item.row, item.kind === "server" ? item.threadId : item.row.id, true);
      },
      more: results.more,
    };
  }, [results.rows, results.isPending, results.more]);
  useRegisterShownList(shown);

  if (results.isPending) return <PlaceholderRows />;
  if (results.isError && results.rows.length === 0) return <ListMessage>Couldn't load messages</ListMessage>;
  const selectedIndex = selectedId
    ? results.rows.findIndex((r) => r.row.id === selectedId || (r.kind === "server" && r.threadId === selectedId))
    : -1;
  const find = (rowKey: string) => {
    const item = results.rows.find((r) => r.row.id === rowKey);
    return item && { row: item.row, threadId: item.kind === "server" ? item.threadId : item.row.id };
  };
  return (
    <RowMenu find={find} viewedFolderId={list.kind === "folder" ? list.folderId : ""}>
      <VirtualRows
        rowRem={rowRem}
        items={results.rows}
        keyOf={(r) => r.row.id}
        label="Search results"
        listKey={`${requestText}#${restart}`}
        selectedIndex={selectedIndex}
        onRange={results.onRange}
        onShown={logShown}
        footer={<SearchFooter results={results} />}
        overlay={results.loadingOlder ? <LoadingOlderPill /> : null}
        render={(item) => {
          const threadId = item.kind === "server" ? item.threadId : item.row.id;
          return (
            <ThreadRow
              row={item.row}
              rowKey={item.row.id}
              threadId={threadId}
              selected={selectedId === threadId || selectedId === item.row.id}
              accountDot
              showDraft={!draftsRule}
              draggable={!draftsRule && !threadId.startsWith("r_")}
              hour12={hour12}
              onOpen={open}
            />
          );
        }}
      />
    </RowMenu>
  );
}
