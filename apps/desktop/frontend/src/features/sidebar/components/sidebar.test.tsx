// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { mountApp, unmountApp } from "@/testing/mount-app";
import { folder, sidebarFixture } from "@/testing/fixtures";

const sidebar = {
  ...sidebarFixture,
  all_inboxes_unread: 3,
  accounts: [
    {
      ...sidebarFixture.accounts[0]!,
      folders: [
        { ...folder("f_in", "inbox", "Inbox"), unread_count: 3 },
        { ...folder("f_dr", "drafts", "Drafts"), thread_count: 2 },
      ],
    },
  ],
};

async function mount(url: string, outbox: unknown[] = [], snoozed: unknown[] = []) {
  const { container, queryClient } = await mountApp(url, {
    sidebar,
    answer: (method) =>
      method === "Compose.ListOutbox" ? outbox : method === "Threads.ListSnoozed" ? snoozed : null,
  });
  await act(async () => {
    await queryClient.refetchQueries();
  });
  const nav = container.querySelector('nav[aria-label="Mailboxes"]')!;
  const rows = () =>
    [...nav.querySelectorAll("a")].map((a) => `${a.textContent}${a.getAttribute("aria-current") === "page" ? " *" : ""}`);
  return { rows };
}

afterEach(unmountApp);

describe("the sidebar's rows", () => {
  it.each([
    ["/inbox", ["All Inboxes3 *", "Inbox3", "Drafts2"]],
    ['/inbox?q=%22report%22', ["All Inboxes3", "Inbox3", "Drafts2"]],
    ["/f/f_in", ["All Inboxes3", "Inbox3 *", "Drafts2"]],
    ['/f/f_in?q=%22report%22', ["All Inboxes3", "Inbox3", "Drafts2"]],
    // A search by person alone is a search too; a field without a person is not.
    ['/inbox?field=%22from%22&person=%22bea%22', ["All Inboxes3", "Inbox3", "Drafts2"]],
    ['/f/f_in?field=%22to%22&person=%22bea%22', ["All Inboxes3", "Inbox3", "Drafts2"]],
    ['/inbox?field=%22from%22', ["All Inboxes3 *", "Inbox3", "Drafts2"]],
    ["/f/f_dr/t_1", ["All Inboxes3", "Inbox3", "Drafts2 *"]],
  ])("%s", async (url, expected) => {
    const app = await mount(url);
    expect(app.rows()).toEqual(expected);
  });

  it("lists Outbox and Snoozed with their counts once they hold something", async () => {
    const app = await mount("/outbox", [{ id: "ob_1" }, { id: "ob_2" }], [{ id: "t_9" }]);
    expect(app.rows()).toEqual(["Outbox2 *", "All Inboxes3", "Snoozed1", "Inbox3", "Drafts2"]);
  });
});
