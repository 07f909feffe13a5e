// The composer opens on the draft named by the `compose` parameter (or,
// until the address catches up, the draft just opened), over the window;
// the minimised drafts wait in tabs at the bottom right.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useNavigate } from "@tanstack/react-router";
import { Dialog as D } from "radix-ui";
import { useCallback, useEffect, type ReactNode } from "react";
import { ScreenBoundary } from "@/components/screen-boundary";
import { Button } from "@/components/ui/button";
import { removalController } from "@/features/accounts";
import { api } from "@/lib/api";
import { useInstallComposeOpener } from "../lib/compose-start";
import { asDraft, composeStore, reachedServer, useComposeState } from "../lib/compose-state";
import { queryKeys } from "@/lib/query-keys";
import { useAppSearch } from "@/lib/route-state";
import { preloadBodyEditor } from "../lib/editor-module";
import { Composer } from "./composer";
import { MinimisedTabs } from "./minimised-tabs";

const title = "New message";

export function ComposerDialog() {
  const search = useAppSearch();
  const navigate = useNavigate();
  const client = useQueryClient();
  const { opening } = useComposeState();
  const draftId = opening ?? search.compose;
  useEffect(() => {
    if (opening !== null && search.compose === opening) composeStore.open(null);
  }, [opening, search.compose]);
  useInstallComposeOpener(draftId !== undefined);
  // Every way into the composer puts the record here first; a window that
  // names a draft it does not hold (a reload with a draft open) reads it.
  const loaded = useQuery({
    queryKey: queryKeys.draft(draftId ?? ""),
    queryFn: async () => {
      const record = asDraft(await api.Compose.GetDraft(draftId ?? ""));
      if (!record) throw new Error("compose: not a draft");
      return record;
    },
    enabled: draftId !== undefined && draftId !== "",
    staleTime: Number.POSITIVE_INFINITY,
    retry: false,
  });
  const draft = draftId ? asDraft(loaded.data) : null;

  const leave = useCallback(() => {
    composeStore.open(null);
    void navigate({ to: ".", search: (prev: Record<string, unknown>) => ({ ...prev, compose: undefined }), replace: true } as never);
  }, [navigate]);

  // A composer that fell over keeps what was written (it saved it on the
  // way down); a draft nobody wrote in that the server does not hold goes,
  // as it would on closing.
  const closeFailed = useCallback(() => {
    leave();
    if (!draftId) return;
    const record = asDraft(client.getQueryData(queryKeys.draft(draftId)));
    composeStore.markNew(draftId, false);
    if (composeStore.get().edited.has(draftId) || !record || reachedServer(record)) return;
    composeStore.forget(draftId);
    void api.Compose.Discard(draftId)
      .then(() => client.removeQueries({ queryKey: queryKeys.draft(draftId), exact: true }))
      .catch((failure) => console.error("Discard failed", failure));
  }, [client, draftId, leave]);

  useEffect(() => preloadBodyEditor(), []);

  // A removed account's drafts leave the tabs, and its open draft closes.
  useEffect(
    () =>
      removalController(client).onAccountGone((accountId) => {
        composeStore.forgetAccount(accountId);
        const open = asDraft(client.getQueryData(queryKeys.draft(draftId ?? "")));
        if (open && open.account_id === accountId) leave();
      }),
    [client, draftId, leave],
  );

  return (
    <>
      <ScreenBoundary
        screen="composer"
        fallback="This message couldn't be shown. What you wrote is saved."
        dialog={{ title, open: draftId !== undefined, onClose: closeFailed }}
        resetKey={draftId}
      >
        <D.Root open={draftId !== undefined}>
          <D.Portal>
            <D.Overlay className="fixed inset-0 z-40 bg-black/40" />
            {draft ? (
              <Composer key={draft.id} draft={draft} leave={leave} />
            ) : draftId !== undefined ? (
              loaded.isError || draftId === "" ? (
                <Notice onClose={leave}>
                  <p>This draft couldn't be opened. It may have been sent or discarded.</p>
                  <Button size="sm" onClick={leave}>
                    Close
                  </Button>
                </Notice>
              ) : (
                <Notice onClose={leave}>Loading draft...</Notice>
              )
            ) : null}
          </D.Portal>
        </D.Root>
      </ScreenBoundary>
      <MinimisedTabs />
    </>
  );
}

function Notice({ onClose, children }: { onClose: () => void; children: ReactNode }) {
  return (
    <D.Content
      aria-describedby={undefined}
      onEscapeKeyDown={onClose}
      className="fixed top-1/2 left-1/2 z-50 flex min-h-40 w-80 -translate-x-1/2 -translate-y-1/2 flex-col items-center justify-center gap-3 rounded-xl border bg-popover p-6 text-center text-sm text-muted-foreground shadow-xl"
    >
      <D.Title className="sr-only">{title}</D.Title>
      {children}
    </D.Content>
  );
}
