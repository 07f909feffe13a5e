// The messages that have not left yet: inside their undo window, being
// sent, or failed and waiting for a retry.
import { useCallback, useEffect } from "react";
import { Button } from "@/components/ui/button";
import { Spinner } from "@/components/ui/spinner";
import { cn } from "@/lib/cn";
import { useNow } from "@/lib/use-now";
import { useOutbox, useRetrySend } from "../api/queries";
import { badgeText, countText, hasCountdown, nextTickDelay, refetchDelay, type OutboxItem } from "../lib/outbox";
import { undoSend, useSendUndoable } from "@/features/actions";

export function OutboxView() {
  const { items, loaded, refetch } = useOutbox();
  const tick = useCallback((at: number) => nextTickDelay(items, at), [items]);
  const now = useNow(tick, hasCountdown(items));

  // One timer for the whole list: read it again just after the earliest
  // undo window ends, when that message leaves or turns into "Sending".
  useEffect(() => {
    const delay = refetchDelay(items, Date.now());
    if (delay === null) return;
    const timer = setTimeout(() => void refetch(), delay);
    return () => clearTimeout(timer);
  }, [items, refetch]);

  return (
    <section aria-label="Outbox" className="flex h-full min-w-0 flex-1 flex-col bg-background">
      <header className="flex shrink-0 flex-col justify-center px-6 pt-4 pb-3">
        <h1 className="text-base font-semibold">Outbox</h1>
        <p className="text-sm text-muted-foreground tabular-nums" aria-live="polite">
          {loaded ? countText(items.length) : "\u00a0"}
        </p>
      </header>
      <div className="min-h-0 flex-1 overflow-y-auto px-6 pb-6">
        {loaded && items.length === 0 ? (
          <p className="pt-16 text-center text-sm text-muted-foreground">Nothing in the outbox</p>
        ) : (
          <ul aria-label="Messages in the outbox" className="max-w-4xl divide-y rounded-lg border">
            {items.map((item) => (
              <OutboxRow key={item.draft_id} item={item} now={now} />
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}

function OutboxRow({ item, now }: { item: OutboxItem; now: number }) {
  const retry = useRetrySend();
  const undoable = useSendUndoable(item.draft_id);
  const subject = item.subject.trim() === "" ? "(no subject)" : item.subject;
  const badge = badgeText(item, now);
  return (
    <li className="flex items-start gap-4 px-4 py-3">
      <div className="min-w-0 flex-1">
        <div className="flex min-w-0 items-center gap-2">
          <span className={cn("mail-text truncate text-sm font-medium", item.subject.trim() === "" && "text-muted-foreground")}>
            {subject}
          </span>
          <span
            className={cn(
              "shrink-0 rounded-full border px-2 py-0.5 text-xs font-medium tabular-nums",
              item.failed
                ? "border-destructive/40 bg-destructive/10 text-red-700 dark:text-destructive"
                : "border-transparent bg-muted text-foreground",
            )}
          >
            {badge}
          </span>
        </div>
        <p className="truncate text-sm text-muted-foreground">
          {item.recipients.trim() === "" ? "(no recipients)" : `To: ${item.recipients}`}
        </p>
        {item.failed && item.last_error !== "" ? (
          <p className="mt-0.5 text-sm break-words text-red-700 dark:text-destructive">{item.last_error}</p>
        ) : null}
      </div>
      <div className="flex shrink-0 items-center gap-2">
        {undoable ? (
          <Button size="sm" onClick={() => void undoSend(item.draft_id)}>
            Undo
          </Button>
        ) : null}
        {item.failed ? (
          <Button
            size="sm"
            disabled={retry.isPending}
            aria-busy={retry.isPending || undefined}
            onClick={() => retry.mutate(item.draft_id)}
          >
            {retry.isPending ? <Spinner className="size-3.5" /> : null}
            Retry
          </Button>
        ) : null}
      </div>
    </li>
  );
}
