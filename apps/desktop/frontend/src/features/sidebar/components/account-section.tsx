import { ChevronRight } from "lucide-react";
import { Collapsible } from "radix-ui";
import { useState, type DragEvent } from "react";
import { acceptsDrop, readThreadDrag, useDraggedThread } from "@/lib/drag";
import type { AppSearch } from "@/lib/search-params";
import type { SidebarAccount } from "@/lib/types";
import { useMoveDroppedThread } from "../api/move-dropped";
import { folderBadge } from "../lib/entries";
import { FolderIcon } from "@/components/folder-icon";
import { ReconnectButton } from "./reconnect";
import { SidebarRow } from "./row";

// One account: its header (colour, address, and a reconnect button when its
// sign-in failed) and its folders, which take threads dragged from this
// account's list rows.
export function AccountSection({
  entry,
  search,
  path,
  searching,
}: {
  entry: SidebarAccount;
  search: AppSearch;
  path: string;
  searching: boolean;
}) {
  const { account, folders } = entry;
  const [open, setOpen] = useState(true);
  const [marked, setMarked] = useState<string | null>(null);
  const dragged = useDraggedThread();
  const moveDropped = useMoveDroppedThread();
  const listId = `account-${account.id}`;

  const over = (folderId: string, role: string) => (event: DragEvent) => {
    if (!acceptsDrop(dragged, account.id, role)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "move";
    if (marked !== folderId) setMarked(folderId);
  };
  const leave = (folderId: string) => (event: DragEvent) => {
    // Moving onto the row's own icon or text is not leaving it.
    if (event.currentTarget.contains(event.relatedTarget as Node | null)) return;
    setMarked((current) => (current === folderId ? null : current));
  };
  const drop = (folderId: string, role: string) => (event: DragEvent) => {
    setMarked(null);
    const action = acceptsDrop(dragged, account.id, role);
    if (!action) return;
    event.preventDefault();
    const thread = readThreadDrag(event.dataTransfer);
    if (!thread || thread.accountId !== account.id) return;
    void moveDropped(thread, { folderId, action });
  };

  return (
    <Collapsible.Root open={open} onOpenChange={setOpen} className="flex flex-col gap-0.5">
      <div className="flex items-center gap-1">
        <Collapsible.Trigger
          aria-controls={listId}
          className="group flex h-7 min-w-0 flex-1 items-center gap-2 rounded-md px-2.5 text-xs font-medium text-sidebar-muted-foreground outline-none hover:bg-sidebar-hover hover:text-sidebar-foreground focus-visible:ring-2 focus-visible:ring-sidebar-ring"
        >
          <span className="size-2 shrink-0 rounded-full" style={{ backgroundColor: account.color || "var(--sidebar-muted-foreground)" }} aria-hidden />
          <span className="min-w-0 flex-1 truncate text-left">{account.email}</span>
          <ChevronRight className="size-3.5 shrink-0 transition-transform group-data-[state=open]:rotate-90 motion-reduce:transition-none" aria-hidden />
        </Collapsible.Trigger>
        {account.status === "auth-error" ? <ReconnectButton account={account} /> : null}
      </div>
      <Collapsible.Content id={listId} asChild>
        <ul className="flex flex-col gap-0.5" aria-label={account.email}>
          {folders.map((folder) => (
            <li key={folder.id}>
              <SidebarRow
                to="/f/$folderId"
                params={{ folderId: folder.id }}
                search={search}
                active={!searching && (path === `/f/${folder.id}` || path.startsWith(`/f/${folder.id}/`))}
                icon={<FolderIcon role={folder.role} />}
                name={folder.name}
                badge={folderBadge(folder)}
                dropMarked={dragged !== null && marked === folder.id}
                onDragOver={over(folder.id, folder.role)}
                onDragLeave={leave(folder.id)}
                onDrop={drop(folder.id, folder.role)}
                testId={`folder-${folder.id}`}
              />
            </li>
          ))}
        </ul>
      </Collapsible.Content>
    </Collapsible.Root>
  );
}
