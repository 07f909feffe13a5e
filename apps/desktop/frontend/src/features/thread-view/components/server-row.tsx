// A row of the server search opened before its thread is on this computer:
// the row's own envelope while the thread is taken local, then the
// conversation itself.
import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { api } from "@/lib/api";
import { errorMessage } from "@/lib/errors";
import { formatFullDate, formatListDate } from "@/lib/format";
import { useHour12 } from "@/lib/use-time-format";
import type { Address } from "../lib/types";
import { AddressBlock } from "./addresses";
import { Conversation } from "./conversation";
import { TextButton, Tip } from "./ui";

export interface ServerRow {
  id: string;
  account_id: string;
  provider_id: string;
  subject?: string;
  envelope_subject?: string;
  from?: Address[] | null;
  to?: Address[] | null;
  cc?: Address[] | null;
  date?: string;
  last_message_at?: string;
}

// The row with this id among the cached search results, whatever page
// holds it.
export function findServerRow(client: QueryClient, id: string): ServerRow | undefined {
  const seen = new Set<unknown>();
  const walk = (v: unknown, depth: number): ServerRow | undefined => {
    if (depth > 6 || v === null || typeof v !== "object" || seen.has(v)) return undefined;
    seen.add(v);
    if (!Array.isArray(v) && (v as { id?: unknown }).id === id && typeof (v as ServerRow).provider_id === "string") {
      return v as ServerRow;
    }
    for (const child of Array.isArray(v) ? v : Object.values(v)) {
      const found = walk(child, depth + 1);
      if (found) return found;
    }
    return undefined;
  };
  for (const [, data] of client.getQueriesData({ queryKey: ["search"] })) {
    const found = walk(data, 0);
    if (found) return found;
  }
  return undefined;
}

export function ServerRowView({ rowId }: { rowId: string }) {
  const client = useQueryClient();
  const hour12 = useHour12();
  const row = findServerRow(client, rowId);
  const take = useQuery({
    queryKey: ["takeLocal", rowId],
    queryFn: async () => {
      const r = (await api.RemoteSearch.TakeLocal({ account_id: row!.account_id, provider_thread_id: row!.provider_id })) as {
        thread_id: string;
      };
      return r.thread_id;
    },
    enabled: row !== undefined,
    retry: false,
    staleTime: Infinity,
  });
  if (!row || (take.error as unknown) === "remote_gone" || errorMessage(take.error, "") === "remote_gone") {
    return <p className="m-auto text-sm text-muted-foreground">Conversation not found</p>;
  }
  if (take.data) return <Conversation threadId={take.data} />;
  const date = row.date || row.last_message_at || "";
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <header className="border-b px-4 pb-3 pt-3">
        <h1 className="break-words text-lg font-semibold leading-snug">{row.envelope_subject || row.subject || "(no subject)"}</h1>
        <div className="mt-2 flex items-start gap-3">
          <AddressBlock from={row.from ?? []} to={row.to ?? []} cc={row.cc ?? []} own="" accountId={row.account_id} seenAt={date} hooks={{}} />
          <Tip label={formatFullDate(date, hour12)}>
            <time dateTime={date} tabIndex={0} className="shrink-0 text-xs text-muted-foreground">
              {formatListDate(date, hour12)}
            </time>
          </Tip>
        </div>
      </header>
      {take.isError ? (
        <div className="m-auto flex flex-col items-center gap-2 text-sm">
          <p>Couldn't load this message</p>
          <TextButton onClick={() => void take.refetch()}>Retry</TextButton>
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
