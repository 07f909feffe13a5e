import type { SearchResults } from "../use-search-results";
import { formatCapDate } from "../format-count";

// Under the results: a note per server that failed (with Retry) or returned
// only part of a day, then whether more may come.
export function SearchFooter({ results }: { results: SearchResults }) {
  const notes = results.failed.length + results.capped.length;
  if (!results.finished && notes === 0) return null;
  return (
    <div className="flex flex-col gap-2 px-4 py-4 text-xs text-muted-foreground">
      {results.failed.map((s) => (
        <div key={s.accountId} role="status" className="flex items-center gap-2">
          <span className="min-w-0 flex-1">Couldn't search {s.address}</span>
          <button
            type="button"
            onClick={() => results.retry(s.accountId)}
            className="shrink-0 rounded-md border px-2 py-0.5 text-foreground hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none"
          >
            Retry
          </button>
        </div>
      ))}
      {results.capped.map((s) => (
        <div key={s.accountId}>
          {s.address} returned only part of {formatCapDate(s.cappedAt)}. Narrow the search to see the rest.
        </div>
      ))}
      {results.finished && (
        <div className="text-center">{results.rows.length === 0 ? "No results" : "No more results"}</div>
      )}
    </div>
  );
}

export function LoadingOlderPill() {
  return (
    <div className="pointer-events-none absolute inset-x-0 bottom-3 flex justify-center">
      <span role="status" className="rounded-full border bg-popover px-3 py-1 text-xs text-muted-foreground shadow-sm">
        Loading older results
      </span>
    </div>
  );
}
