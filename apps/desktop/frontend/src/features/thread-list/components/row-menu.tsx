// The menu a right click on a row opens: replies, the actions of the action
// engine, and the snooze times. One menu serves the whole list; the row it
// acts on is the one the click landed on.
import { useQuery } from "@tanstack/react-query";
import { ContextMenu } from "radix-ui";
import { useState, type ReactNode } from "react";
import { takeServerRow, useThreadActions, type ThreadTarget } from "@/features/actions";
import { useComposeStart } from "@/features/composer";
import { dropActionForRole } from "@/lib/drag";
import type { ThreadListItem } from "@/lib/list-types";
import { overlays } from "@/lib/overlays";
import { usePrintThread } from "@/features/print";
import { sidebarQuery } from "@/lib/queries";
import { snoozeChoices } from "@/lib/snooze-choices";
import { useHour12 } from "@/lib/use-time-format";

const content = "z-50 min-w-48 rounded-md border bg-popover p-1 text-sm text-popover-foreground shadow-md outline-none";
const item =
  "flex cursor-default select-none items-center gap-2 rounded-sm px-2 py-1.5 outline-none data-[highlighted]:bg-accent data-[disabled]:opacity-50";
const separator = "-mx-1 my-1 h-px bg-border";

export interface MenuRow {
  row: ThreadListItem;
  // The thread the row opens: a server row's "r_" id until it is local.
  threadId: string;
}

export function RowMenu({
  children,
  find,
  viewedFolderId,
  snoozed = false,
}: {
  children: ReactNode;
  find: (rowKey: string) => MenuRow | undefined;
  viewedFolderId: string;
  snoozed?: boolean;
}) {
  const [hit, setHit] = useState<MenuRow | null>(null);
  return (
    <ContextMenu.Root modal={false} onOpenChange={(open) => !open && setHit(null)}>
      <ContextMenu.Trigger
        asChild
        onContextMenu={(e) => {
          const key = (e.target as Element).closest("[data-row-key]")?.getAttribute("data-row-key");
          const found = key ? find(key) : undefined;
          // Outside a row there is nothing to act on.
          if (!found) e.preventDefault();
          setHit(found ?? null);
        }}
      >
        <div className="flex min-h-0 flex-1 flex-col">{children}</div>
      </ContextMenu.Trigger>
      <ContextMenu.Portal>{hit && <Items hit={hit} viewedFolderId={viewedFolderId} snoozed={snoozed} />}</ContextMenu.Portal>
    </ContextMenu.Root>
  );
}

function Items({ hit, viewedFolderId, snoozed }: { hit: MenuRow; viewedFolderId: string; snoozed: boolean }) {
  const actions = useThreadActions();
  const compose = useComposeStart();
  const printing = usePrintThread();
  const hour12 = useHour12();
  const sidebar = useQuery(sidebarQuery).data;
  const { row } = hit;
  const target: ThreadTarget = { threadId: hit.threadId, accountId: row.account_id, viewedFolderId };
  const folders = (sidebar?.accounts.find((a) => a.account.id === row.account_id)?.folders ?? []).filter(
    (f) => dropActionForRole(f.role) !== null,
  );

  // Replies, printing and export need the thread on this computer first; a
  // failure to get it is told in a toast.
  const local = (): Promise<string | undefined> =>
    hit.threadId.startsWith("r_") ? takeServerRow(hit.threadId) : Promise.resolve(hit.threadId);
  const start = (kind: "reply" | "all" | "forward") =>
    void local().then((id) => {
      if (!id) return;
      if (kind === "forward") void compose.forward(id);
      else void compose.reply(id, { all: kind === "all" });
    });
  const moveTo = (folderId: string, role: string) => {
    const action = dropActionForRole(role);
    if (action === "archive") void actions.archive(target);
    else if (action === "trash") void actions.trash(target);
    else void actions.move(target, folderId);
  };

  return (
    <ContextMenu.Content className={content} aria-label="Conversation">
      <ContextMenu.Item className={item} onSelect={() => start("reply")}>
        Reply
      </ContextMenu.Item>
      <ContextMenu.Item className={item} onSelect={() => start("all")}>
        Reply all
      </ContextMenu.Item>
      <ContextMenu.Item className={item} onSelect={() => start("forward")}>
        Forward
      </ContextMenu.Item>
      <ContextMenu.Separator className={separator} />
      <ContextMenu.Item className={item} onSelect={() => void actions.archive(target)}>
        Archive
      </ContextMenu.Item>
      <ContextMenu.Item className={item} onSelect={() => void actions.trash(target)}>
        Delete
      </ContextMenu.Item>
      {folders.length > 0 && (
        <ContextMenu.Sub>
          <ContextMenu.SubTrigger className={item}>Move to</ContextMenu.SubTrigger>
          <ContextMenu.Portal>
            <ContextMenu.SubContent className={content}>
              {folders.map((f) => (
                <ContextMenu.Item key={f.id} className={item} onSelect={() => moveTo(f.id, f.role)}>
                  {f.name}
                </ContextMenu.Item>
              ))}
            </ContextMenu.SubContent>
          </ContextMenu.Portal>
        </ContextMenu.Sub>
      )}
      <ContextMenu.Sub>
        <ContextMenu.SubTrigger className={item}>Snooze</ContextMenu.SubTrigger>
        <ContextMenu.Portal>
          <ContextMenu.SubContent className={content}>
            {snoozeChoices(new Date(), hour12).map((c) => (
              <ContextMenu.Item key={c.id} className={item} onSelect={() => void actions.snooze(target, c.wakeAt)}>
                {c.label}
                <span className="ml-auto pl-4 text-xs text-muted-foreground">{c.target}</span>
              </ContextMenu.Item>
            ))}
            <ContextMenu.Separator className={separator} />
            <ContextMenu.Item className={item} onSelect={() => overlays.open("custom-snooze", { target, snoozed })}>
              Custom...
            </ContextMenu.Item>
            {snoozed && (
              <ContextMenu.Item className={item} onSelect={() => void actions.unsnooze(target)}>
                Unsnooze
              </ContextMenu.Item>
            )}
          </ContextMenu.SubContent>
        </ContextMenu.Portal>
      </ContextMenu.Sub>
      <ContextMenu.Item className={item} onSelect={() => void (row.unread ? actions.markRead(target) : actions.markUnread(target))}>
        {row.unread ? "Mark read" : "Mark unread"}
      </ContextMenu.Item>
      <ContextMenu.Separator className={separator} />
      <ContextMenu.Item className={item} onSelect={() => void local().then((id) => (id ? printing.print(id) : undefined))}>
        Print
      </ContextMenu.Item>
      <ContextMenu.Item className={item} onSelect={() => void local().then((id) => (id ? printing.exportPdf(id) : undefined))}>
        Export as PDF…
      </ContextMenu.Item>
    </ContextMenu.Content>
  );
}
