// Minimised drafts as tabs at the bottom right of the window, the first at
// the far right.
import { useQuery } from "@tanstack/react-query";
import { X } from "lucide-react";
import { api } from "@/lib/api";
import { cn } from "@/lib/cn";
import { useComposeStart } from "../lib/compose-start";
import { composeStore, reachedServer, useComposeState, type DraftRecord } from "../lib/compose-state";
import { signatureQuery } from "../lib/queries";
import { tabLabel } from "../lib/tab-label";

export function MinimisedTabs() {
  const { minimised } = useComposeState();
  if (minimised.length === 0) return null;
  return (
    <nav
      aria-label="Minimized drafts"
      className="pointer-events-none fixed right-4 bottom-0 z-30 flex max-w-[calc(100%-20rem)] flex-row-reverse flex-wrap-reverse gap-1.5"
    >
      {minimised.map((d) => (
        <DraftTab key={d.id} draft={d} />
      ))}
    </nav>
  );
}

function DraftTab({ draft }: { draft: DraftRecord }) {
  const { openDraft } = useComposeStart();
  const signature = useQuery({ ...signatureQuery(draft.account_id), enabled: draft.account_id !== "" }).data;
  const label = tabLabel(draft, typeof signature === "string" ? signature : "");
  const close = () => {
    const { edited } = composeStore.get();
    const untouched = !edited.has(draft.id) && !reachedServer(draft);
    composeStore.forget(draft.id);
    if (untouched) void api.Compose.Discard(draft.id).catch((failure) => console.error("Discard failed", failure));
  };
  return (
    <div className="pointer-events-auto flex h-9 w-56 items-center rounded-t-lg border border-b-0 bg-popover text-popover-foreground shadow-lg">
      <button
        type="button"
        onClick={() => openDraft(draft)}
        className={cn(
          "h-full min-w-0 flex-1 truncate rounded-tl-lg px-3 text-left text-sm outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-inset",
          label.empty && "text-muted-foreground",
        )}
      >
        {label.text}
      </button>
      <button
        type="button"
        aria-label={`Close ${label.text}`}
        onClick={close}
        className="mr-1 inline-flex size-7 shrink-0 items-center justify-center rounded-md text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring"
      >
        <X className="size-4" />
      </button>
    </div>
  );
}
