// @vitest-environment happy-dom
import { QueryClientProvider } from "@tanstack/react-query";
import { createMemoryHistory } from "@tanstack/react-router";
import { act } from "react";
import { createRoot, type Root as ReactRoot } from "react-dom/client";
import { afterEach, expect, it, vi } from "vitest";
import { setShellForTesting } from "@/lib/bridge";
import { createQueryClient } from "@/lib/query-client";
import { fakeShell } from "@/testing/fake-shell";
import { sidebarFixture } from "@/testing/fixtures";
import { Root } from "./root";
import { createAppRouter } from "./router";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: ReactRoot | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  setShellForTesting(null);
  vi.restoreAllMocks();
});

const settle = () =>
  act(async () => {
    await new Promise((r) => setTimeout(r, 30));
  });

it("keeps the window when the accounts come back in a shape it cannot read, and reads them again on Try again", async () => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  let sidebar: unknown = { accounts: null };
  const fake = fakeShell((method) => (method === "Mailbox.Sidebar" ? sidebar : null));
  setShellForTesting(fake.shell);
  const queryClient = createQueryClient();
  const router = createAppRouter(queryClient, createMemoryHistory({ initialEntries: ["/inbox"] }));
  const container = document.createElement("div");
  document.body.append(container);
  await act(async () => {
    root = createRoot(container);
    root.render(
      <QueryClientProvider client={queryClient}>
        <Root router={router} />
      </QueryClientProvider>,
    );
  });
  await settle();
  expect(container.querySelector('[role="alert"]')?.textContent).toBe("Varlo couldn't show this window.Try again");
  const logged = fake.calls.filter((c) => c.method === "Actions.DebugLog").map((c) => String(c.args[0]));
  expect(logged.map((l) => l.split("\n")[0])).toEqual([
    "screen error in window: TypeError: Cannot read properties of null (reading 'length')",
  ]);

  sidebar = sidebarFixture;
  await act(async () => (container.querySelector("button") as HTMLButtonElement).click());
  await settle();
  await act(() => router.load());
  expect(container.querySelector('[role="alert"]')).toBeNull();
  expect(container.querySelector('nav[aria-label="Mailboxes"]')).not.toBeNull();
});
