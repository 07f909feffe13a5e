// The composer opens on the draft named by the `compose` parameter, over
// the window; the minimised drafts wait in tabs at the bottom right.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useNavigate } from "@tanstack/react-router";
import { Dialog as D } from "radix-ui";
import { useCallback, useEffect } from "react";
import { removalController } from "@/lib/account-removal";
import { useInstallComposeOpener } from "@/lib/compose-start";
import { asDraft, composeStore } from "@/lib/compose-state";
import { queryKeys } from "@/lib/query-keys";
import { useAppSearch } from "@/lib/route-state";
import { Composer } from "./composer";
import { MinimisedTabs } from "./minimised-tabs";

export function ComposerDialog() {
  const search = useAppSearch();
  const navigate = useNavigate();
  const client = useQueryClient();
  const draftId = search.compose;
  useInstallComposeOpener(draftId !== undefined);
  const cached = useQuery({
    queryKey: queryKeys.draft(draftId ?? ""),
    queryFn: () => Promise.resolve(null),
    enabled: false,
    staleTime: Number.POSITIVE_INFINITY,
  }).data;
  const draft = draftId ? asDraft(cached) : null;

  const leave = useCallback(() => {
    void navigate({ to: ".", search: (prev: Record<string, unknown>) => ({ ...prev, compose: undefined }), replace: true } as never);
  }, [navigate]);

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
      <D.Root open={draftId !== undefined}>
        <D.Portal>
          <D.Overlay className="fixed inset-0 z-40 bg-black/40" />
          {draft ? (
            <Composer key={draft.id} draft={draft} leave={leave} />
          ) : draftId !== undefined ? (
            <D.Content
              aria-describedby={undefined}
              onEscapeKeyDown={leave}
              className="fixed top-1/2 left-1/2 z-50 flex h-40 w-80 -translate-x-1/2 -translate-y-1/2 flex-col items-center justify-center rounded-xl border bg-popover text-sm text-muted-foreground shadow-xl"
            >
              <D.Title className="sr-only">New message</D.Title>
              Loading draft...
            </D.Content>
          ) : null}
        </D.Portal>
      </D.Root>
      <MinimisedTabs />
    </>
  );
}
