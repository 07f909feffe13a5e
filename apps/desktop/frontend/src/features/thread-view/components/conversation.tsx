// The open conversation: subject, toolbar, find bar and messages, newest
// first.
import { FindContext } from "../lib/find-context";
import { useConversation } from "../lib/use-conversation";
import { useFind } from "../lib/use-find";
import { useFindKeys } from "../lib/use-find-keys";
import { ConversationHeader } from "./conversation-header";
import { DiscardDraftDialog } from "./discard-draft-dialog";
import { FindBar } from "./find-bar";
import { LoadingConversation } from "./loading-conversation";
import { MessageList } from "./message-list";

export function Conversation({ threadId }: { threadId: string }) {
  const state = useConversation(threadId);
  const { query, data, messages } = state;
  const subject = data?.thread.subject || "";
  const find = useFind({ messages, subject, expanded: state.expanded, setExpanded: state.setExpanded });
  useFindKeys(find);

  if (query.isPending) return <LoadingConversation />;
  if (!data) {
    return <p className="m-auto text-sm text-muted-foreground">Conversation not found</p>;
  }

  const n = data.thread.message_count || messages.length;
  const subjectMarking = { pattern: find.pattern, first: 0, current: find.at?.source === 0 ? find.at.index : -1 };

  return (
    <FindContext.Provider value={find.api}>
      <div className="flex min-h-0 flex-1 flex-col">
        <ConversationHeader threadId={threadId} data={data} count={n} subjectMarking={subjectMarking} state={state} />
        {find.open ? (
          <FindBar
            input={find.input}
            text={find.text}
            onText={find.onText}
            position={find.position}
            total={find.total}
            onStep={find.onStep}
            onClose={find.close}
          />
        ) : null}
        <MessageList threadId={threadId} subject={subject} pane={find.pane} state={state} />
      </div>
      <DiscardDraftDialog messageId={state.discarding} onClose={() => state.setDiscarding(null)} onDiscard={state.discardDraft} />
    </FindContext.Provider>
  );
}
