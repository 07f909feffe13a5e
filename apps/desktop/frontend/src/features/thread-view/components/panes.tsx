// The right-hand pane: the empty pane, the conversation, or a server-search
// row being taken local.
import { useDraftsRule } from "@/lib/route-state";
import { Conversation } from "./conversation";
import { ServerRowView } from "./server-row";

export function EmptyPane() {
  const drafts = useDraftsRule();
  return (
    <section aria-label="Conversation" className="flex h-full flex-1 items-center justify-center bg-background p-8">
      <p className="text-sm text-muted-foreground">
        {drafts ? "Drafts open in the composer, click one to edit it." : "Select a conversation"}
      </p>
    </section>
  );
}

export function ConversationPane({ threadId }: { threadId: string }) {
  const drafts = useDraftsRule();
  if (drafts) return <EmptyPane />;
  const serverRow = threadId.startsWith("r_");
  return (
    <section
      aria-label="Conversation"
      data-thread-id={threadId}
      data-server-row={serverRow || undefined}
      className="flex h-full min-w-0 flex-1 flex-col bg-background"
    >
      {/* Keyed by thread, so expansion, permissions and find start afresh. */}
      {serverRow ? <ServerRowView key={threadId} rowId={threadId} /> : <Conversation key={threadId} threadId={threadId} />}
    </section>
  );
}
