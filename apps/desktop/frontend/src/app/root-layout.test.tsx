// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { queryKeys } from "@/lib/query-keys";
import { mountApp, unmountApp } from "@/testing/mount-app";
import { sidebarFixture } from "@/testing/fixtures";
import { overlays } from "@/lib/overlays";

async function mount(url: string) {
  const invalidated: unknown[] = [];
  const app = await mountApp(url, {
    prepare: (queryClient) => {
      vi.spyOn(queryClient, "invalidateQueries").mockImplementation(async (filters) => {
        invalidated.push(filters?.queryKey);
      });
    },
  });
  const navigate = (to: string, search: Record<string, unknown>) =>
    act(() => app.router.navigate({ to, search } as never));
  const emit = (event: string) => act(() => app.emit(event));
  return { ...app, invalidated, navigate, emit };
}

beforeEach(() => overlays.close());
afterEach(unmountApp);

describe("menu events", () => {
  it.each([
    ["/inbox", "palette"],
    ["/inbox?settings=%22general%22", null],
    ["/inbox?compose=%22d_1%22", null],
  ])("the palette over %s → %s", async (url, expected) => {
    const app = await mount(url);
    await app.emit("menu:command-palette");
    expect(overlays.get().open).toBe(expected);
  });

  it("leaves an open menu alone, and opens the shortcuts sheet otherwise", async () => {
    const app = await mount("/inbox");
    const menu = document.createElement("div");
    menu.setAttribute("role", "menu");
    document.body.append(menu);
    await app.emit("menu:keyboard-shortcuts");
    expect(overlays.get().open).toBe(null);
    menu.remove();
    await app.emit("menu:keyboard-shortcuts");
    expect(overlays.get().open).toBe("shortcuts");
    expect(document.querySelector('[role="dialog"]')?.textContent).toContain("Keyboard shortcuts");
  });
});

describe("sync:updated", () => {
  const refreshSet = [["sidebar"], ["mailbox", "folders"], ["threads"], ["thread"], ["outbox"], ["snoozed"]];

  it("refreshes at once, and only once after the composer closes", async () => {
    const app = await mount("/inbox");
    await app.emit("sync:updated");
    expect(app.invalidated).toEqual(refreshSet);

    app.invalidated.length = 0;
    await app.navigate("/inbox", { compose: "d_1" });
    await app.emit("sync:updated");
    await app.emit("sync:updated");
    expect(app.invalidated).toEqual([]);
    await app.navigate("/inbox", {});
    expect(app.invalidated).toEqual(refreshSet);

    const logged = app.calls
      .filter((c) => c.method === "Actions.DebugLog")
      .map((c) => c.args[0])
      .filter((line) => String(line).startsWith("sync:updated"));
    expect(logged).toEqual(["sync:updated paused=false", "sync:updated paused=true", "sync:updated paused=true"]);
  });

  it("ends its subscriptions when the layout goes", async () => {
    const app = await mount("/inbox");
    expect(app.subscribers("sync:updated")).toBe(1);
    unmountApp();
    expect(app.subscribers("sync:updated")).toBe(0);
    expect(app.subscribers("menu:command-palette")).toBe(0);
  });
});

describe("the conversation pane", () => {
  it.each([
    ["/inbox", "Select a conversation"],
    ["/f/f_dr", "Drafts open in the composer, click one to edit it."],
    ["/f/f_dr/t_1", "Drafts open in the composer, click one to edit it."],
    ["/f/f_in", "Select a conversation"],
  ])("%s says %s", async (url, text) => {
    const app = await mount(url);
    expect(app.container.querySelector('section[aria-label="Conversation"]')?.textContent).toBe(text);
  });
});

describe("a folder that goes away while shown", () => {
  it("lands on All Inboxes, keeping the open dialogs", async () => {
    const app = await mount('/f/f_in/t_1?compose=%22d_1%22&settings=%22folders%22&q=%22x%22');
    expect(app.router.state.location.pathname).toBe("/f/f_in/t_1");
    const [first] = sidebarFixture.accounts;
    await act(async () => {
      app.queryClient.setQueryData(queryKeys.sidebar, {
        ...sidebarFixture,
        accounts: [{ ...first!, folders: first!.folders.filter((f) => f.id !== "f_in") }],
      });
    });
    await act(() => vi.waitFor(() => expect(app.router.state.location.pathname).toBe("/inbox")));
    expect(app.router.state.location.search).toEqual({ compose: "d_1", settings: "folders" });
  });
});
