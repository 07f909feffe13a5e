import { useQuery, useQueryClient } from "@tanstack/react-query";
import { RouterProvider } from "@tanstack/react-router";
import { useEffect } from "react";
import { ScreenBoundary } from "@/components/screen-boundary";
import { Welcome } from "@/features/onboarding";
import { dropOpeningWindow } from "@/features/thread-list";
import { errorMessage } from "@/lib/errors";
import { sidebarQuery, updateQuery } from "@/lib/queries";
import { queryKeys } from "@/lib/query-keys";
import type { AppRouter } from "./router";

// What the window shows: the blank canvas until the accounts are known, the
// welcome screen without any, the routes otherwise. Each screen and route
// has its own boundary; this one is for the window around them, and for an
// answer about the accounts that cannot be read.
export function Root({ router }: { router: AppRouter }) {
  return (
    <ScreenBoundary screen="window" fallback="Varlo couldn't show this window." reread={[queryKeys.sidebar]} className="bg-canvas">
      <RootScreen router={router} />
    </ScreenBoundary>
  );
}

function RootScreen({ router }: { router: AppRouter }) {
  // Asked for at start and kept fresh; nothing waits on it.
  useQuery(updateQuery);
  const sidebar = useQuery(sidebarQuery);
  // A window that opens on no list lets its early read of the first rows go.
  const queryClient = useQueryClient();
  const noList = !sidebar.isPending && !sidebar.data?.accounts.length;
  useEffect(() => {
    if (noList) dropOpeningWindow(queryClient);
  }, [noList, queryClient]);
  if (sidebar.isPending) return <div data-testid="canvas" className="h-full bg-canvas" />;
  if (sidebar.isError && sidebar.data === undefined) {
    return (
      <main className="flex h-full flex-col items-center justify-center gap-3 bg-canvas p-6 text-center">
        <p className="text-sm text-muted-foreground">{errorMessage(sidebar.error, "Varlo could not load your accounts.")}</p>
        <button
          type="button"
          className="rounded-md border bg-background px-3 py-1.5 text-sm hover:bg-accent"
          onClick={() => void sidebar.refetch()}
        >
          Try again
        </button>
      </main>
    );
  }
  if (sidebar.data.accounts.length === 0) {
    return (
      <ScreenBoundary screen="onboarding" fallback="Account setup couldn't be shown." className="bg-canvas">
        <Welcome />
      </ScreenBoundary>
    );
  }
  return <RouterProvider router={router} />;
}
