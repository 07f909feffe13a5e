import { describe, expect, it } from "vitest";
import type { CommandState } from "./commands";
import type { Folder, SidebarData } from "@/lib/types";
import { moveEntries, nextUnreadFolder, rootEntries, type EntryActions } from "./entries";

const folder = (id: string, role: string, unread: number, account = "a"): Folder => ({
  id,
  account_id: account,
  provider_id: id,
  name: id,
  parent_id: "",
  role,
  unread_count: unread,
  total_count: 0,
  thread_count: 0,
});

const sidebar = (folders: Folder[]): SidebarData => ({
  all_inboxes_unread: 3,
  accounts: ["a", "b"].map((id) => ({
    account: { id, kind: "imap", email: `${id}@x.org`, display_name: "", color: "", keychain_ref: "", status: "", transport: "" },
    folders: folders.filter((f) => f.account_id === id),
  })),
});

describe("next unread folder", () => {
  // a: inbox(0) drafts(4) work(2); b: inbox(1) sent(0)
  const data = sidebar([
    folder("a-in", "inbox", 0),
    folder("a-dr", "drafts", 4),
    folder("a-work", "custom", 2),
    folder("b-in", "inbox", 1, "b"),
    folder("b-sent", "sent", 0, "b"),
  ]);
  it.each([
    [undefined, "a-work"],
    ["a-in", "a-work"],
    ["a-work", "b-in"],
    // Wraps around past the end, skipping Drafts.
    ["b-in", "a-work"],
    ["b-sent", "a-work"],
  ])("after %s → %s", (current, want) => {
    expect(nextUnreadFolder(data, current)?.id).toBe(want);
  });
  it("is none when only the current folder or Drafts hold unread threads", () => {
    const only = sidebar([folder("a-in", "inbox", 5), folder("a-dr", "drafts", 4)]);
    expect(nextUnreadFolder(only, "a-in")).toBeUndefined();
  });
});

const noop = () => undefined;
const actions = new Proxy({}, { get: () => noop }) as EntryActions;
const state = (over: Partial<CommandState>): CommandState => ({
  search: {},
  path: "/inbox",
  folder: undefined,
  open: undefined,
  listShown: true,
  snoozedList: false,
  searchActive: false,
  searchBoxShown: true,
  composerOpen: false,
  settingsOpen: false,
  sidebar: sidebar([folder("a-in", "inbox", 1), folder("a-dr", "drafts", 0), folder("a-arch", "archive", 0), folder("a-junk", "spam", 0)]),
  ...over,
});
const open = { threadId: "t1", accountId: "a", viewedFolderId: "", unread: false, snoozed: false };

describe("root entries", () => {
  it("puts the open thread's commands first and the search entry last", () => {
    const values = rootEntries({ state: state({ open }), outboxCount: 0, snoozedCount: 1, text: " x " }, actions).map((e) => e.value);
    expect(values.slice(0, 10)).toEqual([
      "Reply",
      "Reply all",
      "Forward",
      "Archive",
      "Delete",
      "Move to...",
      "Snooze...",
      "Mark unread",
      "Print",
      "Export as PDF…",
    ]);
    expect(values).toContain("Snoozed");
    expect(values).not.toContain("Outbox");
    expect(values.at(-1)).toBe("Search mail for “x”");
  });

  it.each([
    ["a list", {}, true, true],
    ["Snoozed", { snoozedList: true, path: "/snoozed" }, false, false],
    ["a search", { searchActive: true }, false, false],
    ["no unread in All Inboxes", { sidebar: { ...state({}).sidebar!, all_inboxes_unread: 0 } }, false, true],
  ] as const)("in %s: mark all read %s, unread filter %s", (_name, over, markAll, filter) => {
    const values = rootEntries({ state: state(over), outboxCount: 0, snoozedCount: 0, text: "" }, actions).map((e) => e.value);
    expect(values.includes("Mark all as read in All Inboxes")).toBe(markAll);
    expect(values.includes("Show unread only")).toBe(filter);
  });

  it("moves only to folders that take a move", () => {
    expect(moveEntries(state({ open }), actions).map((e) => e.value)).toEqual(["a-in", "a-arch", "a-junk"]);
  });
});
