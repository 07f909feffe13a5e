// The left column: the title-bar strip with "New message", the mailboxes
// (Outbox, All Inboxes, Snoozed), one section per account with its folders,
// and at the foot the activity indicator, refresh and settings.
import { useQuery } from "@tanstack/react-query";
import { useLocation } from "@tanstack/react-router";
import { Clock, Mails, SquarePen, Upload } from "lucide-react";
import { Tooltip } from "@/components/ui/tooltip";
import { useComposeStart } from "@/features/composer";
import { outboxQuery, sidebarQuery, snoozedQuery } from "@/lib/queries";
import { useAppSearchSlice } from "@/lib/route-state";
import { keepDialogs, searchActive } from "@/lib/search-params";
import { countBadge, mailboxEntries } from "../lib/entries";
import { AccountSection } from "./account-section";
import { SidebarFooter } from "./sidebar-footer";
import { SidebarRow } from "./row";

export function Sidebar() {
  const sidebar = useQuery(sidebarQuery).data;
  const outbox = useQuery(outboxQuery).data;
  const snoozed = useQuery(snoozedQuery).data;
  const search = useAppSearchSlice(keepDialogs);
  // A search by person alone is as much a search as one with words.
  const searching = useAppSearchSlice(searchActive);
  const path = useLocation({ select: (l) => l.pathname });
  const { newMessage } = useComposeStart();

  const outboxCount = outbox?.length ?? 0;
  const snoozedCount = snoozed?.length ?? 0;
  const under = (prefix: string) => path === prefix || path.startsWith(`${prefix}/`);

  return (
    <div className="flex h-full w-64 flex-col border-r border-sidebar-border bg-sidebar text-sidebar-foreground">
      {/* The strip under the title bar; the window is moved by it. */}
      <div data-window-drag className="flex h-14 shrink-0 items-center justify-end px-3">
        <Tooltip content="New message" side="bottom">
          <button
            type="button"
            data-window-drag-exclude
            aria-label="New message"
            onClick={() => void newMessage()}
            className="flex size-8 items-center justify-center rounded-md text-sidebar-muted-foreground outline-none hover:bg-sidebar-hover hover:text-sidebar-foreground focus-visible:ring-2 focus-visible:ring-sidebar-ring"
          >
            <SquarePen className="size-4" aria-hidden />
          </button>
        </Tooltip>
      </div>
      <nav aria-label="Mailboxes" className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto px-2 pb-3">
        <ul className="flex flex-col gap-0.5" aria-label="Mailboxes">
          {mailboxEntries(outboxCount, snoozedCount).map((entry) => (
            <li key={entry}>
              {entry === "outbox" ? (
                <SidebarRow to="/outbox" search={search} active={under("/outbox")} icon={<Upload />} name="Outbox" badge={countBadge(outboxCount)} testId="entry-outbox" />
              ) : entry === "inbox" ? (
                <SidebarRow
                  to="/inbox"
                  search={search}
                  active={under("/inbox") && !searching}
                  icon={<Mails />}
                  name="All Inboxes"
                  badge={countBadge(sidebar?.all_inboxes_unread)}
                  testId="entry-inbox"
                />
              ) : (
                <SidebarRow to="/snoozed" search={search} active={under("/snoozed")} icon={<Clock />} name="Snoozed" badge={countBadge(snoozedCount)} testId="entry-snoozed" />
              )}
            </li>
          ))}
        </ul>
        {sidebar?.accounts.map((entry) => (
          <AccountSection key={entry.account.id} entry={entry} search={search} path={path} searching={searching} />
        ))}
      </nav>
      <SidebarFooter />
    </div>
  );
}
