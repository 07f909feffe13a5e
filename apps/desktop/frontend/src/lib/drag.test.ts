import { describe, expect, it } from "vitest";
import { acceptsDrop, dropActionForRole, parseThreadDrag } from "./drag";

describe("drop actions by folder role", () => {
  it.each([
    ["inbox", "move"],
    ["spam", "move"],
    ["custom", "move"],
    ["archive", "archive"],
    ["trash", "trash"],
    ["sent", null],
    ["drafts", null],
    ["all", null],
    ["", null],
  ])("%s → %s", (role, action) => {
    expect(dropActionForRole(role)).toBe(action);
  });
});

describe("reading drag data", () => {
  it.each([
    ['{"threadId":"t1","accountId":"a1"}', { threadId: "t1", accountId: "a1" }],
    ['{"threadId":"t1","accountId":"a1","extra":1}', { threadId: "t1", accountId: "a1" }],
    ['{"threadId":"t1"}', null],
    ['{"threadId":1,"accountId":"a1"}', null],
    ['["t1","a1"]', null],
    ["null", null],
    ["", null],
    ["not json", null],
  ])("%s", (text, expected) => {
    expect(parseThreadDrag(text)).toEqual(expected);
  });
});

describe("which rows take a dragged thread", () => {
  const dragged = { threadId: "t1", accountId: "a1" };
  it.each([
    [dragged, "a1", "inbox", "move"],
    [dragged, "a1", "trash", "trash"],
    [dragged, "a2", "inbox", null],
    [dragged, "a1", "sent", null],
    [dragged, "a1", "drafts", null],
    [null, "a1", "inbox", null],
  ] as const)("%j over %s/%s → %s", (thread, account, role, action) => {
    expect(acceptsDrop(thread, account, role)).toBe(action);
  });
});
