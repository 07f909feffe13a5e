// The list's options menu: unread only, mark all as read, and in Spam the
// emptying of the folder.
import { useQueryClient } from "@tanstack/react-query";
import { useNavigate } from "@tanstack/react-router";
import { Check, Loader2, MoreHorizontal } from "lucide-react";
import { DropdownMenu } from "radix-ui";
import { useState } from "react";
import { Dialog } from "@/components/dialog";
import { useThreadActions } from "@/features/actions";
import { api } from "@/lib/api";
import { queryKeys } from "@/lib/query-keys";
import { hintText } from "@/lib/shortcuts";
import { useAppSearch } from "@/lib/route-state";
import type { FolderRef } from "@/lib/sidebar";
import type { SidebarData } from "@/lib/types";
import type { ListKind } from "./mail-view";

const item =
  "flex cursor-default items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-none select-none data-[highlighted]:bg-accent";

export function ListOptions({ list, folder }: { list: ListKind; folder: FolderRef | undefined }) {
  const navigate = useNavigate();
  const search = useAppSearch();
  const unread = search.unread === true;
  const [confirm, setConfirm] = useState(false);

  const actions = useThreadActions();
  const markAllRead = () => void actions.markAllRead(list.kind === "folder" ? { folderId: list.folderId } : { allInboxes: true });

  return (
    <>
      <DropdownMenu.Root modal={false}>
        <DropdownMenu.Trigger
          aria-label="List options"
          className="ml-auto rounded-md p-1.5 text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring"
        >
          <MoreHorizontal aria-hidden className="size-4" />
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content
            align="end"
            sideOffset={4}
            className="z-50 min-w-52 rounded-md border bg-popover p-1 text-popover-foreground shadow-md"
          >
            <DropdownMenu.CheckboxItem
              checked={unread}
              onCheckedChange={(on) =>
                void navigate({ to: ".", search: { ...search, unread: on ? true : undefined }, replace: true })
              }
              className={item}
            >
              <span className="flex size-4 items-center justify-center">
                <DropdownMenu.ItemIndicator>
                  <Check className="size-4" />
                </DropdownMenu.ItemIndicator>
              </span>
              Show unread only
            </DropdownMenu.CheckboxItem>
            <DropdownMenu.Item onSelect={markAllRead} className={item}>
              <span className="size-4" />
              Mark all as read
              <span className="ml-auto pl-4 text-xs text-muted-foreground">{hintText("markAllRead")}</span>
            </DropdownMenu.Item>
            {folder?.role === "spam" && (
              <DropdownMenu.Item onSelect={() => setConfirm(true)} className={item}>
                <span className="size-4" />
                Empty spam
              </DropdownMenu.Item>
            )}
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
      {folder?.role === "spam" && <EmptySpam open={confirm} onOpenChange={setConfirm} folder={folder} />}
    </>
  );
}

function EmptySpam({ open, onOpenChange, folder }: { open: boolean; onOpenChange: (open: boolean) => void; folder: FolderRef }) {
  const queryClient = useQueryClient();
  const [running, setRunning] = useState(false);
  const sidebar = queryClient.getQueryData<SidebarData>(queryKeys.sidebar);
  const google = sidebar?.accounts.find((a) => a.account.id === folder.accountId)?.account.kind === "gmail";
  const run = () => {
    setRunning(true);
    void api.Actions.EmptySpam(folder.id)
      .catch((err: unknown) => console.error("Couldn't empty spam", err))
      .finally(() => {
        setRunning(false);
        onOpenChange(false);
        for (const queryKey of [queryKeys.sidebar, queryKeys.threads, queryKeys.thread, queryKeys.search]) {
          void queryClient.invalidateQueries({ queryKey });
        }
      });
  };
  return (
    <Dialog
      open={open}
      onOpenChange={(next) => {
        if (!running) onOpenChange(next);
      }}
      title="Empty spam?"
      description={
        google
          ? "All messages in Spam move to Trash. Gmail deletes them from Trash after 30 days."
          : "All messages in Spam are deleted permanently. You cannot undo this."
      }
      className="w-[400px]"
    >
      <div className="mt-6 flex justify-end gap-2">
        <button
          type="button"
          disabled={running}
          onClick={() => onOpenChange(false)}
          className="rounded-md border px-3 py-1.5 text-sm hover:bg-accent disabled:opacity-50"
        >
          Cancel
        </button>
        <button
          type="button"
          disabled={running}
          onClick={run}
          className="inline-flex items-center gap-2 rounded-md bg-destructive px-3 py-1.5 text-sm text-white disabled:opacity-70"
        >
          {running ? (
            <>
              <Loader2 aria-hidden className="size-4 animate-spin" />
              {google ? "Moving to Trash" : "Deleting"}
            </>
          ) : (
            "Empty spam"
          )}
        </button>
      </div>
    </Dialog>
  );
}
