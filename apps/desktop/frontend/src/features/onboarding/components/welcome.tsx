import { useQueryClient } from "@tanstack/react-query";
import { useEvent } from "@/lib/events";
import { queryKeys } from "@/lib/query-keys";
import { AddAccountFlow } from "./add-account-flow";

// The whole window while no account exists. Adding the first account
// refetches the sidebar, and the root then shows the main window.
export function Welcome() {
  const queryClient = useQueryClient();
  // The first sync of a new account may end before the main window is up
  // to hear of it; listening here keeps that news from being lost, so the
  // main window opens with the account's folders.
  useEvent("sync:updated", () => void queryClient.invalidateQueries({ queryKey: queryKeys.sidebar }));
  return (
    <main className="flex h-full items-center justify-center overflow-y-auto bg-canvas p-6">
      <div className="my-auto w-full max-w-lg rounded-xl border bg-card p-8 text-card-foreground shadow-sm">
        <h1 className="text-xl font-semibold">Welcome to Varlo</h1>
        <p className="mt-2 mb-6 text-sm text-muted-foreground">Connect a mailbox to start reading your mail.</p>
        <AddAccountFlow />
        <p className="mt-6 text-center text-xs text-muted-foreground">
          Your tokens and sign-in stay in the <span className="font-medium text-foreground">keyring</span> of this
          computer.
        </p>
      </div>
    </main>
  );
}
