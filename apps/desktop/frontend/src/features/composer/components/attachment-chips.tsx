// The composer's attachments in one line: pending uploads first (newest
// first, with a spinner), then the draft's files (newest first). Chips that
// do not fit hide behind "+N more", which opens the row into a wrapping,
// scrolling area.
import { Paperclip } from "lucide-react";
import { DropdownMenu } from "radix-ui";
import { useLayoutEffect, useRef, useState } from "react";
import { Spinner } from "@/components/ui/spinner";
import { api } from "@/lib/api";
import { cn } from "@/lib/cn";
import type { DraftAttachment } from "../lib/compose-state";
import { formatBytes } from "@/lib/format";

export interface PendingUpload {
  key: string;
  filename: string;
  size: number;
}

const gapPx = 6;
const moreButtonGuessPx = 88;

// How many chips show on one line: all when they fit, else as many as fit
// beside the "more" button, at least one.
export function visibleChipCount(widths: readonly number[], rowWidth: number, moreWidth: number): number {
  const total = widths.reduce((sum, w, i) => sum + w + (i > 0 ? gapPx : 0), 0);
  if (total <= rowWidth) return widths.length;
  let used = moreWidth;
  let n = 0;
  for (const w of widths) {
    if (used + gapPx + w > rowWidth) break;
    used += gapPx + w;
    n++;
  }
  return Math.max(1, n);
}

export function AttachmentChips({
  pending,
  attachments,
  highlight,
  disabled,
  onRemove,
}: {
  pending: PendingUpload[];
  attachments: DraftAttachment[];
  highlight: string | null;
  disabled: boolean;
  onRemove(id: string): Promise<void>;
}) {
  const row = useRef<HTMLDivElement>(null);
  const more = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  const [shown, setShown] = useState(Number.POSITIVE_INFINITY);
  const chips = [
    ...[...pending].reverse().map((p) => ({ kind: "pending" as const, key: p.key, p })),
    ...[...attachments].reverse().map((a) => ({ kind: "file" as const, key: a.id, a })),
  ];

  useLayoutEffect(() => {
    const el = row.current;
    if (!el || open) return;
    const measure = () => {
      const widths = [...el.querySelectorAll<HTMLElement>("[data-chip]")].map((c) => c.offsetWidth);
      setShown(visibleChipCount(widths, el.clientWidth, more.current?.offsetWidth || moreButtonGuessPx));
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [chips.length, open]);

  if (chips.length === 0) return null;
  const hidden = open ? 0 : Math.max(0, chips.length - shown);
  return (
    <div className="flex items-start gap-1.5 px-4 pb-2">
      <div
        ref={row}
        className={cn("relative flex min-w-0 flex-1 gap-1.5", open ? "max-h-28 flex-wrap overflow-y-auto" : "overflow-hidden")}
      >
        {chips.map((c, i) =>
          c.kind === "pending" ? (
            <span
              key={c.key}
              data-chip
              className={cn("inline-flex h-7 shrink-0 items-center gap-1.5 rounded-md border bg-muted px-2 text-xs", !open && i >= shown && "invisible absolute")}
            >
              <Spinner className="size-3" label={`Attaching ${c.p.filename}`} />
              <ChipName name={c.p.filename} />
              <span className="text-muted-foreground">{formatBytes(c.p.size)}</span>
            </span>
          ) : (
            <FileChip
              key={c.key}
              attachment={c.a}
              highlight={highlight === c.a.id}
              hidden={!open && i >= shown}
              disabled={disabled}
              onRemove={onRemove}
            />
          ),
        )}
      </div>
      {hidden > 0 || open ? (
        <button
          ref={more}
          type="button"
          className="h-7 shrink-0 rounded-md px-2 text-xs text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring"
          onClick={() => setOpen(!open)}
        >
          {open ? "Show less" : `+${hidden} more`}
        </button>
      ) : null}
    </div>
  );
}

// The name shortened in the middle, so the extension stays visible.
function ChipName({ name }: { name: string }) {
  const dot = name.lastIndexOf(".");
  const ext = dot > 0 && name.length - dot <= 8 ? name.slice(dot) : "";
  const stem = ext ? name.slice(0, dot) : name;
  return (
    <span className="flex min-w-0 max-w-48" title={name}>
      <span className="truncate">{stem}</span>
      <span className="shrink-0">{ext}</span>
    </span>
  );
}

function FileChip({
  attachment,
  highlight,
  hidden,
  disabled,
  onRemove,
}: {
  attachment: DraftAttachment;
  highlight: boolean;
  hidden: boolean;
  disabled: boolean;
  onRemove(id: string): Promise<void>;
}) {
  const [note, setNote] = useState<"Failed" | "Saved" | null>(null);
  const act = async (run: () => Promise<unknown>, saved = false) => {
    setNote(null);
    try {
      const result = await run();
      if (saved && typeof result === "string" && result !== "") setNote("Saved");
    } catch {
      setNote("Failed");
    }
  };
  const item = "flex h-8 cursor-default items-center rounded-sm px-2 text-sm outline-none data-[highlighted]:bg-accent";
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <button
          type="button"
          data-chip
          aria-label={`${attachment.filename}, ${formatBytes(attachment.size)}`}
          onDoubleClick={() => void act(() => api.Compose.OpenAttachment(attachment.id))}
          className={cn(
            "inline-flex h-7 shrink-0 items-center gap-1.5 rounded-md border bg-background px-2 text-xs outline-none transition-colors hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring",
            highlight && "border-primary bg-primary/10",
            hidden && "invisible absolute",
          )}
        >
          <Paperclip aria-hidden className="size-3 text-muted-foreground" />
          <ChipName name={attachment.filename} />
          <span className="text-muted-foreground">{formatBytes(attachment.size)}</span>
          {note ? <span className={note === "Failed" ? "text-destructive" : "text-positive"}>{note}</span> : null}
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="start" sideOffset={4} className="z-[60] min-w-36 rounded-md border bg-popover p-1 text-popover-foreground shadow-md">
          <DropdownMenu.Item className={item} onSelect={() => void act(() => api.Compose.OpenAttachment(attachment.id))}>
            Open
          </DropdownMenu.Item>
          <DropdownMenu.Item className={item} onSelect={() => void act(() => api.Compose.CopyAttachmentToClipboard(attachment.id))}>
            Copy
          </DropdownMenu.Item>
          <DropdownMenu.Item className={item} onSelect={() => void act(() => api.Compose.SaveAttachmentAs(attachment.id), true)}>
            Download
          </DropdownMenu.Item>
          <DropdownMenu.Item className={item} disabled={disabled} onSelect={() => void act(() => onRemove(attachment.id))}>
            Remove
          </DropdownMenu.Item>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
