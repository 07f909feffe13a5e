// The conversation's messages, newest first, in the pane that scrolls.
import type { RefObject } from "react";
import type { ConversationState } from "../lib/use-conversation";
import { senderOf } from "../lib/types";
import { MessageItem } from "./message-item";

export function MessageList({
  threadId,
  subject,
  pane,
  state,
}: {
  threadId: string;
  subject: string;
  pane: RefObject<HTMLDivElement | null>;
  state: ConversationState;
}) {
  const { messages, expanded, allowSender } = state;
  return (
    <div ref={pane} className="min-h-0 flex-1 overflow-y-auto">
      <ul aria-label="Messages">
        {messages.map((d, i) => {
          const id = d.message.id;
          const sender = senderOf(d.message);
          return (
            <MessageItem
              key={id}
              detail={d}
              threadId={threadId}
              subject={subject}
              expanded={expanded.has(id)}
              canCollapse={messages.length > 1}
              onToggle={() => state.toggle(id)}
              source={i + 1}
              remoteAllowed={state.remoteAllowed(id, d.sender_allowed)}
              onShowImages={() => state.showImages(id)}
              onAllowSender={() =>
                sender?.email && allowSender.mutate({ accountId: d.message.account_id, email: sender.email, messageId: id })
              }
              allowingSender={allowSender.isPending && allowSender.variables?.messageId === id}
              own={state.own}
              contactHooks={{ newMessage: state.newMessage }}
              onEditDraft={() => void state.editDraft(id)}
              onDiscardDraft={() => state.setDiscarding(id)}
            />
          );
        })}
      </ul>
    </div>
  );
}
