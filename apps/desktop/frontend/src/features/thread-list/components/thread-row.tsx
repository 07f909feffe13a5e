import { Paperclip } from "lucide-react";
import { memo, type DragEvent, type ReactNode } from "react";
import { cn } from "@/lib/cn";
import { writeThreadDrag } from "@/lib/drag";
import { formatListDate, formatSnoozeTime } from "@/lib/format";
import type { ThreadListItem } from "@/lib/list-types";

// Every row has this one height (105 px at the default text size), whatever
// it holds: the snippet's two lines are kept even when it has fewer. So the
// list places rows without measuring them, and growing and scrolling lay the
// rows out once.
export const rowRem = 6.5625;

export interface RowProps {
  row: ThreadListItem;
  // The key of the row: a server row keeps its "r_" id here.
  rowKey: string;
  // The thread the row opens: a server row's local thread once taken.
  threadId: string;
  selected: boolean;
  accountDot: boolean;
  showDraft: boolean;
  draggable: boolean;
  hour12: boolean;
  wakeAt?: string;
  // A control of its own beside the row (it cannot sit inside an option);
  // with one the row is a plain button.
  trailing?: ReactNode;
  onOpen: (row: ThreadListItem, threadId: string) => void;
}

// Rows are compared by what they hold: a list that loses a row is a new
// array whose later rows are new objects (the query cache copies them as it
// shares what it can), and redrawing every row below the one that left is
// most of what an archive costs.
function sameRow(a: ThreadListItem, b: ThreadListItem): boolean {
  if (a === b) return true;
  const keys = Object.keys(a) as (keyof ThreadListItem)[];
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => Object.is(a[k], b[k]));
}

export function sameRowProps(a: RowProps, b: RowProps): boolean {
  for (const k of Object.keys(a) as (keyof RowProps)[]) {
    if (k === "row" ? !sameRow(a.row, b.row) : !Object.is(a[k], b[k])) return false;
  }
  return Object.keys(a).length === Object.keys(b).length;
}

export const ThreadRow = memo(function ThreadRow(p: RowProps) {
  const { row } = p;
  const onDragStart = (e: DragEvent) => writeThreadDrag(e.dataTransfer, { threadId: p.threadId, accountId: row.account_id });
  const count = row.message_count > 1 ? row.message_count : 0;
  const asOption = !p.trailing;
  const main = (
    <div
      role={asOption ? "option" : "button"}
      aria-selected={asOption ? p.selected : undefined}
      aria-current={!asOption && p.selected ? "true" : undefined}
      tabIndex={asOption ? -1 : 0}
      data-row-key={p.rowKey}
      data-thread-id={p.threadId}
      draggable={p.draggable}
      onDragStart={p.draggable ? onDragStart : undefined}
      onClick={() => p.onOpen(row, p.threadId)}
      onKeyDown={(e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          p.onOpen(row, p.threadId);
        }
      }}
      className={cn(
        "relative flex h-[6.5625rem] cursor-default flex-col gap-0.5 overflow-hidden border-b px-4 py-3 text-left outline-none",
        "focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-inset",
        // In keyboard mode only the selected row is lit, never the one the
        // resting pointer happens to be over.
        p.selected ? "bg-accent" : "hover:bg-accent [.keyboard-mode_&]:hover:bg-transparent",
        // The muted grey is too faint on the selected row's background.
        p.selected && "[&_.text-muted-foreground]:text-foreground/70",
      )}
    >
      <div className="flex min-w-0 items-center gap-2 text-sm">
        {p.accountDot && (
          <span aria-hidden className="size-2 shrink-0 rounded-full" style={{ backgroundColor: row.account_color || "var(--muted-foreground)" }} />
        )}
        <span className={cn("min-w-0 truncate", row.unread ? "font-semibold" : "text-foreground/90")}>
          {row.participants || row.account_email}
        </span>
        {count > 0 && <span className="shrink-0 text-xs text-muted-foreground">{count}</span>}
        {p.showDraft && row.has_draft && <span className="shrink-0 text-xs font-medium text-red-700 dark:text-destructive">Draft</span>}
        <span className="ml-auto shrink-0 pl-2 text-xs text-muted-foreground tabular-nums">
          {formatListDate(row.last_message_at, p.hour12)}
        </span>
      </div>
      <div className="flex min-w-0 items-center gap-1.5 text-sm">
        <span className={cn("mail-text min-w-0 truncate", row.unread && "font-semibold")}>{row.subject || "(no subject)"}</span>
        {row.has_attachments && <Paperclip aria-label="Has attachments" className="size-3.5 shrink-0 text-muted-foreground" />}
        {row.unread && <span aria-label="Unread" className="ml-auto size-2 shrink-0 rounded-full bg-primary dark:bg-sidebar-primary" />}
      </div>
      {p.wakeAt ? (
        <div className="pr-8 text-xs text-muted-foreground">Snoozed until {formatSnoozeTime(p.wakeAt, p.hour12)}</div>
      ) : (
        <div className="mail-text line-clamp-2 pr-6 text-xs leading-snug text-muted-foreground">{row.snippet}</div>
      )}
    </div>
  );
  if (asOption) return main;
  return (
    <div className="relative">
      {main}
      {p.trailing}
    </div>
  );
}, sameRowProps);
