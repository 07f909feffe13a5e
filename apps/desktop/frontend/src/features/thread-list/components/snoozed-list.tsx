import { useQuery } from "@tanstack/react-query";
import { useMemo } from "react";
import { AlarmClockOff } from "lucide-react";
import { useListPlace, useThreadActions } from "@/features/actions";
import type { SnoozedThreadListItem } from "@/lib/list-types";
import { snoozedQuery } from "@/lib/queries";
import { useRegisterShownList, type ShownList } from "@/lib/shown-list";
import { useHour12 } from "@/lib/use-time-format";
import { ListMessage, PlaceholderRows } from "./list-states";
import { RowMenu } from "./row-menu";
import { rowRem, ThreadRow } from "./thread-row";
import { useOpenRow } from "./use-open-row";
import { VirtualRows } from "./virtual-rows";

const orNone = (rows: SnoozedThreadListItem[] | null) => rows ?? [];

// The snoozed threads, loaded whole, earliest wake time first.
export function SnoozedList() {
  const actions = useThreadActions();
  const query = useQuery({ ...snoozedQuery, select: orNone });
  const hour12 = useHour12();
  const { selectedId, open, openThread, closeThread } = useOpenRow({ kind: "snoozed" }, false);
  useListPlace({
    key: "snoozed",
    ids: () => (query.data ?? []).map((r) => r.id),
    selected: () => selectedId,
    select: (id) => (id ? openThread(id) : closeThread()),
  });
  const data = query.data;
  const shown = useMemo<ShownList | null>(
    () =>
      data
        ? {
            kind: "snoozed",
            rows: data.map((r) => ({ id: r.id, unread: r.unread })),
            select: (id) => {
              const row = data.find((r) => r.id === id);
              if (row) open(row, id, true);
            },
            more: () => undefined,
          }
        : null,
    [data, open],
  );
  useRegisterShownList(shown);
  if (query.isPending) return <PlaceholderRows />;
  if (query.isError) return <ListMessage>Couldn't load messages</ListMessage>;
  const rows = query.data;
  if (rows.length === 0) return <ListMessage>No snoozed conversations</ListMessage>;
  const unsnooze = (row: { id: string; account_id: string }) =>
    void actions.unsnooze({ threadId: row.id, accountId: row.account_id, viewedFolderId: "" });
  const find = (rowKey: string) => {
    const row = rows.find((r) => r.id === rowKey);
    return row && { row, threadId: row.id };
  };
  return (
    <RowMenu find={find} viewedFolderId="" snoozed>
      <VirtualRows
        rowRem={rowRem}
        items={rows}
        keyOf={(r) => r.id}
        label="Snoozed conversations"
        listRole="list"
        listKey="snoozed"
        selectedIndex={selectedId ? rows.findIndex((r) => r.id === selectedId) : -1}
        onRange={() => undefined}
        footer={<p className="px-4 py-4 text-center text-xs text-muted-foreground">Threads return to the inbox at their wake time</p>}
        render={(row) => (
          <ThreadRow
            row={row}
            rowKey={row.id}
            threadId={row.id}
            selected={row.id === selectedId}
            accountDot
            showDraft
            draggable
            hour12={hour12}
            wakeAt={row.wake_at}
            onOpen={open}
            trailing={
              <button
                type="button"
                aria-label="Unsnooze"
                title="Return to inbox now"
                onClick={(e) => {
                  e.stopPropagation();
                  unsnooze(row);
                }}
                className="absolute right-3 bottom-2.5 rounded-md p-1 text-muted-foreground hover:bg-background hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none"
              >
                <AlarmClockOff aria-hidden className="size-3.5" />
              </button>
            }
          />
        )}
      />
    </RowMenu>
  );
}
