// The conversation's subject, message count and toolbar.
import { DropdownMenu } from "radix-ui";
import { Archive, Clock, Ellipsis, Forward, Mail, MailOpen, Reply, ReplyAll, Trash } from "lucide-react";
import { formatSnoozeTime } from "@/lib/format";
import { hintText } from "@/lib/shortcuts";
import { useHour12 } from "@/lib/use-time-format";
import { conversationHooks } from "../lib/hooks";
import type { ConversationState } from "../lib/use-conversation";
import type { ThreadDetail } from "../lib/types";
import { MarkedText, type Marking } from "./marked-text";
import { IconButton, menuContent, menuItem } from "./ui";

export function ConversationHeader({
  threadId,
  data,
  count,
  subjectMarking,
  state,
}: {
  threadId: string;
  data: ThreadDetail;
  count: number;
  subjectMarking: Marking;
  state: ConversationState;
}) {
  const hour12 = useHour12();
  const { newest, moving, printing, printView } = state;
  const subject = data.thread.subject || "";
  return (
    <header className="border-b px-4 pb-2 pt-3">
      <h1 className="mail-text break-words text-lg font-semibold leading-snug">
        <MarkedText text={subject || "(no subject)"} marking={subjectMarking} />
      </h1>
      <p className="mt-0.5 text-xs text-muted-foreground">
        {count} {count === 1 ? "message" : "messages"}
        {data.snooze ? ` · Snoozed until ${formatSnoozeTime(data.snooze.wake_at, hour12)}` : ""}
      </p>
      <div role="toolbar" aria-label="Conversation actions" className="-ml-1.5 mt-2 flex items-center gap-0.5">
        <IconButton label="Reply" disabled={!newest} onClick={() => void state.startReply("reply")}>
          <Reply />
        </IconButton>
        <IconButton label="Reply all" disabled={!newest} onClick={() => void state.startReply("all")}>
          <ReplyAll />
        </IconButton>
        <IconButton label="Forward" disabled={!newest} onClick={() => void state.startReply("forward")}>
          <Forward />
        </IconButton>
        <div role="separator" aria-orientation="vertical" className="mx-1 h-5 w-px bg-border" />
        <IconButton label="Archive" disabled={!!moving} busy={moving === "archive"} onClick={() => state.moveThread("archive")}>
          <Archive />
        </IconButton>
        <IconButton label="Delete" disabled={!!moving} busy={moving === "trash"} onClick={() => state.moveThread("delete")}>
          <Trash />
        </IconButton>
        <IconButton
          label="Snooze"
          disabled={!conversationHooks.snooze || !!moving}
          onClick={(e) => conversationHooks.snooze?.(threadId, e.currentTarget)}
        >
          <Clock />
        </IconButton>
        <IconButton
          label={data.thread.unread ? "Mark read" : "Mark unread"}
          disabled={!!moving}
          onClick={() => state.toggleRead(data.thread.unread)}
        >
          {data.thread.unread ? <MailOpen /> : <Mail />}
        </IconButton>
        <DropdownMenu.Root>
          <DropdownMenu.Trigger asChild>
            <IconButton label="More" disabled={printing.busy(threadId)} busy={printing.busy(threadId)}>
              <Ellipsis />
            </IconButton>
          </DropdownMenu.Trigger>
          <DropdownMenu.Portal>
            <DropdownMenu.Content align="start" className={menuContent}>
              <DropdownMenu.Item className={menuItem} onSelect={() => void printing.print(threadId, printView)}>
                Print <span className="ml-auto text-xs text-muted-foreground">{hintText("print")}</span>
              </DropdownMenu.Item>
              <DropdownMenu.Item className={menuItem} onSelect={() => void printing.exportPdf(threadId, printView)}>
                Export as PDF…
              </DropdownMenu.Item>
            </DropdownMenu.Content>
          </DropdownMenu.Portal>
        </DropdownMenu.Root>
      </div>
    </header>
  );
}
