import { describe, expect, it } from "vitest";
import type { SidebarData } from "@/lib/types";
import { adjustSidebarCounts, folderRoles, markAllReadEdit, moveDestination, moveEdit, readEdit, snoozeEdit, unreadFolders } from "./cache-edits";
import { idsText, listKeyText } from "./log-format";
import { selectionAfter } from "./place";

const folders = [
  { id: "in", role: "inbox", unread_count: 2 },
  { id: "ar", role: "archive", unread_count: 0 },
  { id: "tr", role: "trash", unread_count: 1 },
  { id: "sp", role: "spam", unread_count: 0 },
  { id: "pr", role: "custom", unread_count: 0 },
];
const sidebar = { all_inboxes_unread: 2, accounts: [{ account: { id: "a" }, folders }] } as unknown as SidebarData;
const roles = folderRoles(sidebar);
const rows = [{ id: "t1" }, { id: "t2" }];
const list = (folder_id: string, all_inboxes = false) => ["threads", { folder_id, all_inboxes, unread_only: false }];
const gone = (edit: (k: readonly unknown[], v: unknown) => unknown, key: readonly unknown[]) => edit(key, rows) !== rows;

describe("removal edits", () => {
  it.each([
    // kind, viewed, folder, the list, whether t1 leaves it
    ["archive", "in", "", list("in"), true],
    ["archive", "in", "", list("", true), true],
    ["archive", "ar", "", list("ar"), false], // archiving inside Archive stays there
    ["trash", "tr", "", list("tr"), false],
    ["trash", "in", "", list("pr"), false], // a list not being viewed
    ["move", "pr", "in", list("", true), false], // into an inbox: All Inboxes keeps it
    ["move", "in", "pr", list("", true), true],
    ["move", "pr", "pr", list("pr"), false],
    ["move", "in", "pr", ["snoozed"], true],
  ] as const)("%s from %s to %s on %j: leaves=%s", (kind, viewed, folder, key, leaves) => {
    const d = moveDestination(kind, viewed, folder, roles);
    expect(gone(moveEdit({ threadId: "t1", viewedFolderId: viewed, ...d }), key)).toBe(leaves);
  });

  it("snooze leaves inbox and archive lists only", () => {
    const edit = snoozeEdit("t1", roles);
    expect([list("", true), list("in"), list("ar"), list("pr"), ["snoozed"]].map((k) => gone(edit, k))).toEqual([
      true,
      true,
      true,
      false,
      false,
    ]);
  });

  it("keeps the same value when nothing changes, so edits can be applied again", () => {
    const edit = readEdit("t9", true);
    expect(edit(list("in"), rows)).toBe(rows);
    const local = { rows: [{ id: "t9", unread: false }], exhausted: false };
    const once = edit(["search", "local", {}], local);
    expect(once).toEqual({ rows: [{ id: "t9", unread: true }], exhausted: false });
    expect(edit(["search", "local", {}], once)).toBe(once);
    expect(edit(["search", "local", "count", {}], 3)).toBe(3);
  });

  it("mark all read touches only that list", () => {
    const unread = [{ id: "t1", unread: true }];
    const edit = markAllReadEdit({ folderId: "in" });
    expect(edit(list("in"), unread)).toEqual([{ id: "t1", unread: false }]);
    expect(edit(list("", true), unread)).toBe(unread);
  });
});

describe("sidebar count arithmetic", () => {
  const conversation = (...messages: [boolean, string[]][]) => ({
    thread: { id: "t1", unread: true },
    messages: messages.map(([unread, folder_ids]) => ({ message: { unread, folder_ids } })),
  });
  const counts = (s: SidebarData) => [s.all_inboxes_unread, ...s.accounts[0]!.folders.map((f) => f.unread_count)];

  it.each([
    // messages, marked unread?, [all inboxes, in, ar, tr, sp, pr]
    ["read in inbox", [[false, ["in", "pr"]]], true, [3, 3, 0, 1, 0, 1]],
    ["unread in inbox", [[true, ["in"]], [true, ["in"]]], false, [1, 1, 0, 1, 0, 0]],
    ["a binned message counts only in the bin", [[true, ["tr", "in"]]], false, [2, 2, 0, 0, 0, 0]],
    ["never below zero", [[true, ["sp"]]], false, [2, 2, 0, 1, 0, 0]],
    ["no change", [[true, ["in"]]], true, [2, 2, 0, 1, 0, 0]],
  ] as const)("%s", (_, messages, unread, expected) => {
    const c = conversation(...(messages as unknown as [boolean, string[]][]));
    const before = unreadFolders(c, roles);
    const after = unreadFolders(readEdit("t1", unread)(["thread", "t1"], c), roles);
    expect(counts(adjustSidebarCounts(sidebar, before, after))).toEqual(expected);
  });
});

describe("selection after a removal", () => {
  it.each([
    [["a", "b", "c"], ["b"], "b", "c"],
    [["a", "b", "c"], ["c"], "c", "b"],
    [["a"], ["a"], "a", null],
    [["a", "b", "c"], ["b", "c"], "b", "a"],
    [["a", "b"], ["a"], "b", undefined], // the open row stays
    [["a", "b"], ["a"], undefined, undefined],
  ] as const)("%j without %j, open %s -> %s", (ids, leaving, selected, expected) => {
    expect(selectionAfter(ids, new Set(leaving), selected)).toBe(expected);
  });
});

describe("diagnostic line parts", () => {
  const ids = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `t_0123456789ab${i}` }));
  it.each([
    [undefined, "none"],
    [[], "[]"],
    [ids(2), "[t_01234567,t_01234567]"],
    [ids(17), `[${Array(15).fill("t_01234567").join(",")},+2]`],
  ])("ids %#", (rows, text) => {
    expect(idsText(rows)).toBe(text);
  });

  it.each([
    [{ folder_id: "", all_inboxes: true, unread_only: false }, "all"],
    [{ folder_id: "f_1", all_inboxes: false, unread_only: true }, "folder=f_1,unread"],
  ])("list key %s", (list, text) => {
    expect(listKeyText(list)).toBe(text);
  });
});
