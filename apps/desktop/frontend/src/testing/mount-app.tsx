// Mounts the whole app (router, query cache, fake shell) at a URL, as the
// window would show it, for tests that check how the screens fit together.
// Call unmountApp() after each test.
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { createMemoryHistory, RouterProvider } from "@tanstack/react-router";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { createAppRouter } from "@/app/router";
import { setShellForTesting } from "@/lib/bridge";
import { createQueryClient } from "@/lib/query-client";
import { queryKeys } from "@/lib/query-keys";
import { fakeShell } from "./fake-shell";
import { sidebarFixture } from "./fixtures";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;

type MountOptions = {
  // Answers the program's calls; "Mailbox.Sidebar" gets `sidebar` unless
  // this answers it.
  answer?: (method: string, args: unknown[]) => unknown;
  sidebar?: unknown;
  // Runs on the fresh cache before the router loads (spies, seeded data).
  prepare?: (queryClient: QueryClient) => void;
};

export async function mountApp(url: string, options: MountOptions = {}) {
  const sidebar = options.sidebar ?? sidebarFixture;
  const fake = fakeShell((method, args) => {
    const answered = options.answer?.(method, args);
    if (answered !== undefined && answered !== null) return answered;
    return method === "Mailbox.Sidebar" ? sidebar : null;
  });
  setShellForTesting(fake.shell);
  const queryClient = createQueryClient();
  queryClient.setQueryData(queryKeys.sidebar, sidebar);
  options.prepare?.(queryClient);
  const router = createAppRouter(queryClient, createMemoryHistory({ initialEntries: [url] }));
  const container = document.createElement("div");
  document.body.append(container);
  await act(async () => {
    root = createRoot(container);
    root.render(
      <QueryClientProvider client={queryClient}>
        <RouterProvider router={router} />
      </QueryClientProvider>,
    );
  });
  await act(() => router.load());
  return { ...fake, container, queryClient, router };
}

export function unmountApp() {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  setShellForTesting(null);
}

// Lets timers and renders run for a moment, inside act.
export const settle = () =>
  act(async () => {
    await new Promise((r) => setTimeout(r, 30));
  });

// Settles until `check` holds, three seconds at most.
export async function until(check: () => boolean) {
  for (let i = 0; i < 100 && !check(); i++) await settle();
}
