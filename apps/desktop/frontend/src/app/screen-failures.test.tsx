// @vitest-environment happy-dom
// A screen that throws while rendering, here because the program answered
// with data of the wrong shape, falls alone: the rest of the window keeps
// working, "Try again" brings the screen back, and the error is logged once.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { accountDialogs } from "@/features/accounts";
import { overlays } from "@/lib/overlays";
import { folder, sidebarFixture } from "@/testing/fixtures";
import { mountApp, unmountApp } from "@/testing/mount-app";

const settle = () =>
  act(async () => {
    await new Promise((r) => setTimeout(r, 30));
  });

// Settles until `check` holds, for at most a few seconds; the assertion
// after it says what was missing.
async function until(check: () => boolean) {
  for (let i = 0; i < 200 && !check(); i++) await settle();
}

const byText = (selector: string, text: string) =>
  [...document.querySelectorAll<HTMLElement>(selector)].find((e) => e.textContent?.trim() === text);

async function click(el: HTMLElement | undefined) {
  if (!el) throw new Error("nothing to click");
  await act(async () => el.click());
  await settle();
}

async function type(label: string, value: string) {
  const input = [...document.querySelectorAll<HTMLInputElement>("input")].find(
    (i) => i.getAttribute("aria-label") === label || (i.id && document.querySelector(`label[for="${i.id}"]`)?.textContent === label),
  );
  if (!input) throw new Error(`no field ${label}`);
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await settle();
}

const withFolder = (extra: unknown) => ({
  ...sidebarFixture,
  accounts: [{ ...sidebarFixture.accounts[0]!, folders: [...sidebarFixture.accounts[0]!.folders, extra] }],
});

type Row = {
  screen: string;
  url: string;
  // The answers of the wrong shape, given until the test mends them.
  broken?: Record<string, unknown>;
  // A sidebar of the wrong shape, in the cache until the test mends it.
  sidebar?: unknown;
  // What the user does to reach the failing code.
  reach?: () => Promise<void>;
  fallback: string;
  // Shown once the screen works again.
  back: () => boolean;
};

const imapDetection = {
  found: false,
  oauth_provider: "",
  source: "guess",
  settings: {
    imap: { host: "mail.example.com", port: 993, security: "tls", username: "ann@example.com" },
    smtp: { host: "mail.example.com", port: 465, security: "tls", username: "ann@example.com" },
  },
  // Text expected; an object cannot be rendered.
  app_password_hint: { text: "Use an app password" },
  app_password_doc_url: "",
};

const rows: Row[] = [
  {
    screen: "conversation",
    url: "/inbox/t_1",
    broken: { "Threads.Get": { messages: [] } },
    fallback: "This conversation couldn't be shown.",
    back: () => document.body.textContent!.includes("Conversation not found"),
  },
  {
    screen: "thread list",
    url: "/inbox",
    broken: { "Threads.List": { rows: [] } },
    fallback: "This list couldn't be shown.",
    back: () => document.querySelector('[aria-label="All Inboxes"] [data-testid="screen-fallback"]') === null,
  },
  {
    screen: "sidebar",
    url: "/inbox",
    sidebar: withFolder({ ...folder("f_x", "", "x"), name: { text: "Work" } }),
    fallback: "The sidebar couldn't be shown.",
    back: () => byText('nav[aria-label="Mailboxes"] a', "Drafts") !== undefined,
  },
  {
    screen: "settings folders",
    url: '/inbox?settings="folders"',
    broken: { "Mailbox.Folders": { folders: [] } },
    fallback: "This page of Settings couldn't be shown.",
    back: () => document.body.textContent!.includes("Choose which folders appear under each account"),
  },
  {
    screen: "palette",
    url: "/inbox",
    sidebar: withFolder({ ...folder("f_x", "", "x"), name: null }),
    reach: async () => {
      act(() => overlays.open("palette"));
      await settle();
      await type("Type a command or folder...", "wor");
    },
    fallback: "The command palette couldn't be shown.",
    back: () => document.querySelector('[role="combobox"]') !== null,
  },
  {
    screen: "onboarding",
    url: "/inbox",
    broken: { "Accounts.DetectImap": imapDetection },
    reach: async () => {
      act(() => accountDialogs.openAddAccount());
      await settle();
      await click(byText("button", "Connect other account (IMAP)"));
      await type("Email", "ann@example.com");
      await type("Password", "secret");
      await click(byText("button", "Continue"));
    },
    fallback: "Account setup couldn't be shown.",
    back: () => byText("button", "Connect other account (IMAP)") !== undefined,
  },
];

let mended = false;

async function mount(row: Row) {
  mended = false;
  const app = await mountApp(row.url, {
    sidebar: row.sidebar,
    answer: (method) => {
      if (mended) return method === "Mailbox.Sidebar" ? sidebarFixture : null;
      return row.broken?.[method] ?? null;
    },
  });
  await settle();
  await row.reach?.();
  return app;
}

const fallbacks = () => [...document.querySelectorAll('[data-testid="screen-fallback"]')].map((e) => e.textContent);
const errorLines = (calls: { method: string; args: unknown[] }[]) =>
  calls.filter((c) => c.method === "Actions.DebugLog").map((c) => String(c.args[0])).filter((l) => l.startsWith("screen error"));

beforeEach(() => {
  // React also reports a caught error on the console; the test reads the log.
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => {
  unmountApp();
  overlays.close();
  accountDialogs.closeAddAccount();
  vi.restoreAllMocks();
});

describe("a screen that fails", () => {
  it.each(rows)("$screen falls alone and comes back", async (row) => {
    const app = await mount(row);
    expect(fallbacks()).toEqual([`${row.fallback}Try again`]);
    expect(document.body.textContent).not.toContain("Something went wrong");

    const logged = errorLines(app.calls);
    expect(logged).toHaveLength(1);
    expect(logged[0]).toMatch(new RegExp(`^screen error in ${row.screen}: \\w*Error: `));
    expect(logged[0]).toMatch(/\n\s+at /);

    // The rest of the window: the layout's list column, and the sidebar
    // (unless it is the one that fell) still takes the user elsewhere. Coming
    // back to a screen whose data is still wrong fails it again, and that is
    // a new line in the log.
    expect(document.querySelector('section[aria-label="All Inboxes"]')).not.toBeNull();
    if (row.screen !== "sidebar") {
      await click(byText('nav[aria-label="Mailboxes"] a', "Drafts"));
      expect(app.router.state.location.pathname).toBe("/f/f_dr");
      expect(document.querySelector('section[aria-label="Drafts"]')).not.toBeNull();
      await act(() => app.router.history.back());
      await settle();
      expect(app.router.state.location.pathname).toBe(new URL(row.url, "http://x").pathname);
    }

    // The program answers well from now on; Try again reads it afresh.
    const before = errorLines(app.calls).length;
    mended = true;
    await click(byText("button", "Try again"));
    expect(fallbacks()).toEqual([]);
    expect(row.back()).toBe(true);
    expect(errorLines(app.calls)).toHaveLength(before);
  });
});

describe("the router", () => {
  it("shows an unknown address inside the window, not its own page", async () => {
    await mountApp("/nowhere");
    expect(document.querySelector('section[aria-label="Not found"]')?.textContent).toBe("There's nothing here.");
    expect(byText('nav[aria-label="Mailboxes"] a', "Drafts")).toBeDefined();
    expect(document.body.textContent).not.toContain("Not Found");
  });

  it("shows a route whose loading failed inside the layout, logs it once, and loads it again on Try again", async () => {
    let failing = true;
    const app = await mountApp("/f/f_in", {
      prepare: (queryClient) => queryClient.removeQueries({ queryKey: ["sidebar"] }),
      answer: (method) => {
        if (method !== "Mailbox.Sidebar") return null;
        if (failing) throw "database is locked";
        return sidebarFixture;
      },
    });
    // The sidebar's read is retried once before the load counts as failed.
    await until(() => fallbacks().length > 0);
    expect(fallbacks()).toEqual(["This view couldn't be shown.Try again"]);
    expect(document.querySelector('[data-testid="sidebar-column"]')).not.toBeNull();
    expect(document.body.textContent).not.toContain("Something went wrong");
    expect(errorLines(app.calls).map((l) => l.split("\n")[0])).toEqual(["screen error in route: Error: database is locked"]);

    failing = false;
    await click(byText("button", "Try again"));
    await until(() => fallbacks().length === 0);
    expect(fallbacks()).toEqual([]);
    expect(document.querySelector('section[aria-label="Inbox"]')).not.toBeNull();
    expect(errorLines(app.calls)).toHaveLength(1);
  });
});
