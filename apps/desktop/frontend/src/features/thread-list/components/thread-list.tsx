import { useEffect, useMemo, useRef } from "react";
import { listKeyText, useListPlace } from "@/features/actions";
import type { FolderRef } from "@/lib/sidebar";
import type { ThreadListKey } from "@/lib/types";
import { useRegisterShownList, type ShownList } from "@/lib/shown-list";
import { useHour12 } from "@/lib/use-time-format";
import { allInboxesKey } from "../inbox-zero";
import { useThreadWindow } from "../use-thread-window";
import { InboxZero } from "./inbox-zero-view";
import { ListMessage, LoadingMore, PlaceholderRows } from "./list-states";
import type { ListKind } from "./mail-view";
import { RowMenu } from "./row-menu";
import { rowRem, ThreadRow } from "./thread-row";
import { useOpenRow } from "./use-open-row";
import { useShownLog } from "./use-shown-log";
import { VirtualRows } from "./virtual-rows";

export function ThreadList({
  list,
  folder,
  unreadOnly,
  draftsRule,
}: {
  list: ListKind;
  folder: FolderRef | undefined;
  unreadOnly: boolean;
  draftsRule: boolean;
}) {
  const key: ThreadListKey = {
    folder_id: list.kind === "folder" ? list.folderId : "",
    all_inboxes: list.kind === "inbox",
    unread_only: unreadOnly,
  };
  const listText = JSON.stringify(key);
  const ready = list.kind !== "folder" || folder !== undefined;
  const w = useThreadWindow(key, ready);
  const hour12 = useHour12();
  const { selectedId, open, openThread, closeThread } = useOpenRow(list, draftsRule);
  const rows = w.rows;
  useListPlace({
    key: listKeyText(key),
    ids: () => (rows ?? []).map((r) => r.id),
    selected: () => selectedId,
    select: (id) => (id ? openThread(id) : closeThread()),
  });

  // The keys move through the rows shown.
  const onRange = w.onRange;
  const shown = useMemo<ShownList | null>(() => {
    if (!rows) return null;
    const byId = new Map(rows.map((r) => [r.id, r]));
    return {
      kind: list.kind === "folder" ? "folder" : "inbox",
      rows: rows.map((r) => ({ id: r.id, unread: r.unread })),
      select: (id) => {
        const row = byId.get(id);
        if (row) open(row, id, true);
      },
      more: () => onRange(rows.length - 1, 1),
    };
  }, [rows, list.kind, open, onRange]);
  useRegisterShownList(shown);

  // The list's ids for the diagnostic log whenever they change, rows still
  // leaving included.
  const logShown = useShownLog(rows);

  // Whether this same list had rows a moment ago (the user emptied it).
  const hadRows = useRef<{ list: string; had: boolean }>({ list: listText, had: false });
  const justEmptied = hadRows.current.list === listText && hadRows.current.had && rows?.length === 0;
  useEffect(() => {
    if (rows) hadRows.current = { list: listText, had: rows.length > 0 };
  }, [rows, listText]);

  if (!ready || w.isPending) return <PlaceholderRows />;
  if (w.isError || !rows) return <ListMessage>Couldn't load messages</ListMessage>;
  if (rows.length === 0) {
    const inbox = list.kind === "inbox" || folder?.role === "inbox";
    if (inbox && !unreadOnly) {
      const inboxKey = list.kind === "folder" ? list.folderId : allInboxesKey;
      return <InboxZero key={inboxKey} inboxKey={inboxKey} justEmptied={justEmptied} />;
    }
    return <ListMessage>{unreadOnly ? "No unread conversations" : "No conversations"}</ListMessage>;
  }
  const selectedIndex = selectedId ? rows.findIndex((r) => r.id === selectedId) : -1;
  const find = (rowKey: string) => {
    const row = rows.find((r) => r.id === rowKey);
    return row && { row, threadId: row.id };
  };
  return (
    <RowMenu find={find} viewedFolderId={key.folder_id}>
      <VirtualRows
        rowRem={rowRem}
        items={rows}
        keyOf={(r) => r.id}
        label="Conversations"
        listKey={listText}
        selectedIndex={selectedIndex}
        onRange={w.onRange}
        onShown={logShown}
        footer={w.growing ? <LoadingMore /> : null}
        render={(row) => (
          <ThreadRow
            row={row}
            rowKey={row.id}
            threadId={row.id}
            selected={row.id === selectedId}
            accountDot={list.kind === "inbox"}
            showDraft={!draftsRule}
            draggable={!draftsRule}
            hour12={hour12}
            onOpen={open}
          />
        )}
      />
    </RowMenu>
  );
}
