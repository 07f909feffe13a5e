// A row of the server search opened before its thread is on this computer:
// the row's own envelope while the thread is taken local, then the
// conversation itself.
import { useEffect } from "react";
import { useServerRowState, useShownServerRows } from "@/features/actions";
import { formatFullDate, formatListDate } from "@/lib/format";
import { useHour12 } from "@/lib/use-time-format";
import { serverRowHeader } from "../lib/server-row";
import { AddressBlock } from "./addresses";
import { Conversation } from "./conversation";
import { TextButton, Tip } from "./ui";

export function ServerRowView({ rowId }: { rowId: string }) {
  const hour12 = useHour12();
  const shown = useShownServerRows();
  const state = useServerRowState();
  const row = shown.rows.get(rowId);
  const present = row !== undefined && !state.gone.has(rowId);
  const taken = state.taken.get(rowId);

  // Opening the row, by click, key or history, is what takes it local; a
  // row that failed before is tried again.
  const { open } = shown;
  useEffect(() => {
    if (present) open(rowId);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rowId, present]);

  if (!present) return <p className="m-auto text-sm text-muted-foreground">Conversation not found</p>;
  if (taken) return <Conversation threadId={taken} />;
  const header = serverRowHeader(row);
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <header className="border-b px-4 pb-3 pt-3">
        <h1 className="mail-text break-words text-lg font-semibold leading-snug">{header.subject}</h1>
        <div className="mt-2 flex flex-wrap items-start gap-x-3 gap-y-1">
          <AddressBlock from={header.from} to={header.to} cc={header.cc} own="" accountId={row.account_id} seenAt={header.date} hooks={{}} />
          <Tip label={formatFullDate(header.date, hour12)}>
            <time dateTime={header.date} tabIndex={0} className="shrink-0 text-xs text-muted-foreground">
              {formatListDate(header.date, hour12)}
            </time>
          </Tip>
        </div>
      </header>
      {state.unavailable.has(rowId) ? (
        <div className="m-auto flex flex-col items-center gap-2 text-sm">
          <p>Couldn't load this message</p>
          <TextButton onClick={() => shown.open(rowId)}>Retry</TextButton>
        </div>
      ) : (
        <div role="status" aria-label="Loading conversation" className="flex flex-col gap-3 p-4">
          {[90, 100, 95, 80, 60].map((w) => (
            <div key={w} className="h-3 rounded bg-muted" style={{ width: `${w}%` }} />
          ))}
        </div>
      )}
    </div>
  );
}
