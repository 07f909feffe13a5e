// The files a message carries, as chips with open, copy and save.
import { useMutation } from "@tanstack/react-query";
import { ChevronDown, Download, Ellipsis, Paperclip } from "lucide-react";
import { DropdownMenu } from "radix-ui";
import { useState } from "react";
import { api } from "@/lib/api";
import { formatBytes } from "@/lib/format";
import { splitFileName, saveAllOutcome } from "../lib/files";
import type { AttachmentRecord } from "../lib/types";
import { menuContent, menuItem, Spinner } from "./ui";

type Act = "open" | "copy" | "save";

function Chip({ a }: { a: AttachmentRecord }) {
  const [outcome, setOutcome] = useState<"Failed" | "Saved" | null>(null);
  const run = useMutation({
    mutationFn: async (act: Act) => {
      const input = { attachment_id: a.id };
      if (act === "open") await api.Attachments.OpenAttachment(input);
      else if (act === "copy") await api.Attachments.CopyToClipboard(input);
      else return api.Attachments.SaveAs(input);
      return undefined;
    },
    onMutate: () => setOutcome(null),
    onSuccess: (path, act) => {
      if (act === "save" && path) setOutcome("Saved");
    },
    onError: () => setOutcome("Failed"),
  });
  const [stem, ext] = splitFileName(a.filename);
  return (
    <li
      data-attachment={a.id}
      aria-disabled={run.isPending || undefined}
      onDoubleClick={() => !run.isPending && run.mutate("open")}
      className="flex h-10 w-60 items-center gap-2 rounded-md border bg-card pl-2 pr-1 text-sm"
    >
      {run.isPending ? <Spinner className="text-muted-foreground" /> : <Paperclip aria-hidden className="size-4 shrink-0 text-muted-foreground" />}
      <span className="flex min-w-0 flex-1 flex-col leading-tight">
        <span className="flex min-w-0" title={a.filename}>
          <span className="truncate">{stem}</span>
          <span className="shrink-0">{ext}</span>
        </span>
        <span className="text-xs text-muted-foreground">
          {formatBytes(a.size)}
          {outcome ? <span className={outcome === "Failed" ? "text-destructive" : "text-positive"}> · {outcome}</span> : null}
        </span>
      </span>
      <DropdownMenu.Root>
        <DropdownMenu.Trigger asChild>
          <button
            type="button"
            disabled={run.isPending}
            aria-label={`Actions for ${a.filename}`}
            className="inline-flex size-7 items-center justify-center rounded-md text-muted-foreground outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50"
          >
            <Ellipsis aria-hidden className="size-4" />
          </button>
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content align="end" className={menuContent}>
            <DropdownMenu.Item className={menuItem} onSelect={() => run.mutate("open")}>
              Open
            </DropdownMenu.Item>
            <DropdownMenu.Item className={menuItem} onSelect={() => run.mutate("copy")}>
              Copy
            </DropdownMenu.Item>
            <DropdownMenu.Item className={menuItem} onSelect={() => run.mutate("save")}>
              Download
            </DropdownMenu.Item>
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
    </li>
  );
}

export function AttachmentChips({ list, subject }: { list: AttachmentRecord[]; subject: string }) {
  const [outcome, setOutcome] = useState("");
  const saveAll = useMutation({
    mutationFn: (zip: boolean) => {
      const input = { attachment_ids: list.map((a) => a.id), archive_name: subject };
      return zip ? api.Attachments.SaveAllAsZip(input) : api.Attachments.SaveAllToFolder(input);
    },
    onMutate: () => setOutcome(""),
    onSuccess: (r) => setOutcome(saveAllOutcome(r as { saved: number; failed: number }, list.length)),
    onError: () => setOutcome("Failed"),
  });
  if (list.length === 0) return null;
  const total = list.reduce((n, a) => n + (a.size > 0 ? a.size : 0), 0);
  return (
    <div className="px-4 pb-3">
      {list.length >= 2 ? (
        <div className="mb-2 flex items-center gap-2 text-xs text-muted-foreground">
          <span>
            {list.length} attachments · {formatBytes(total)}
          </span>
          {outcome ? <span className={outcome === "Saved" ? "text-positive" : "text-destructive"}>{outcome}</span> : null}
          <span className="ml-auto inline-flex rounded-md border">
            <button
              type="button"
              disabled={saveAll.isPending}
              onClick={() => saveAll.mutate(false)}
              className="inline-flex h-7 items-center gap-1 rounded-l-md px-2 text-foreground outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50"
            >
              {saveAll.isPending ? <Spinner className="size-3.5" /> : <Download aria-hidden className="size-3.5" />}
              Download all
            </button>
            <DropdownMenu.Root>
              <DropdownMenu.Trigger asChild>
                <button
                  type="button"
                  disabled={saveAll.isPending}
                  aria-label="More ways to download all attachments"
                  className="inline-flex h-7 items-center border-l px-1 text-foreground outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50"
                >
                  <ChevronDown aria-hidden className="size-3.5" />
                </button>
              </DropdownMenu.Trigger>
              <DropdownMenu.Portal>
                <DropdownMenu.Content align="end" className={menuContent}>
                  <DropdownMenu.Item className={menuItem} onSelect={() => saveAll.mutate(false)}>
                    Save to folder...
                  </DropdownMenu.Item>
                  <DropdownMenu.Item className={menuItem} onSelect={() => saveAll.mutate(true)}>
                    Save as ZIP...
                  </DropdownMenu.Item>
                </DropdownMenu.Content>
              </DropdownMenu.Portal>
            </DropdownMenu.Root>
          </span>
        </div>
      ) : null}
      <ul aria-label="Attachments" className="flex flex-wrap gap-2">
        {list.map((a) => (
          <Chip key={a.id} a={a} />
        ))}
      </ul>
    </div>
  );
}
