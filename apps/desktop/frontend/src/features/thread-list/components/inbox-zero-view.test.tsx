// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { queryKeys } from "@/lib/query-keys";
import type { SidebarData } from "@/lib/types";
import { folder, sidebarFixture } from "@/testing/fixtures";
import { mountApp, unmountApp } from "@/testing/mount-app";
import { oneLiners } from "../inbox-zero";

const account = (id: string, email: string, inbox: string, drafts: string, threads: number) => ({
  account: { ...sidebarFixture.accounts[0]!.account, id, email },
  folders: [{ ...folder(inbox, "inbox", "Inbox", id), thread_count: threads }, folder(drafts, "drafts", "Drafts", id)],
});
const sidebarWith = (bThreads: number): SidebarData => ({
  all_inboxes_unread: 0,
  accounts: [account("a1", "ann@example.com", "f_a", "f_dr", 0), account("a2", "bob@example.com", "f_b", "f_dr2", bThreads)],
});

afterEach(() => {
  unmountApp();
  vi.restoreAllMocks();
});

describe("the empty inbox's sentence", () => {
  it("changes when an inbox that had threads while another list was shown turns out empty", async () => {
    vi.spyOn(Math, "random").mockReturnValue(0);
    const app = await mountApp("/f/f_a", {
      sidebar: sidebarWith(0),
      answer: (method) => (method === "Threads.List" ? [] : null),
    });
    const sentence = () => app.container.querySelector("main p")?.textContent;
    const go = (to: string) => act(() => app.router.navigate({ to } as never));
    const settle = () => act(() => new Promise((r) => setTimeout(r, 20)));
    await act(() => app.queryClient.refetchQueries());
    expect(sentence()).toBe(oneLiners[0]);

    // In a Drafts list, mail reaches the second inbox and leaves it again.
    await go("/f/f_dr");
    await act(async () => void app.queryClient.setQueryData(queryKeys.sidebar, sidebarWith(1)));
    await settle();
    await act(async () => void app.queryClient.setQueryData(queryKeys.sidebar, sidebarWith(0)));
    await settle();

    await go("/f/f_b");
    await act(() => app.queryClient.refetchQueries());
    expect(sentence()).toBe(oneLiners[1]);
    // Back to the first inbox, empty all along: the same sentence.
    await go("/f/f_a");
    await act(() => app.queryClient.refetchQueries());
    expect(sentence()).toBe(oneLiners[1]);
  });
});
