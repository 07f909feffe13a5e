import { describe, expect, it } from "vitest";
import { badgeText, countText, readOutbox, refetchDelay, secondsLeft } from "./outbox";

const now = Date.parse("2026-12-01T10:00:00Z");
const item = (over: Record<string, unknown> = {}) => ({
  account_id: "a1",
  draft_id: "d1",
  subject: "Hello",
  recipients: "Bo <bo@example.test>",
  failed: false,
  last_error: "",
  send_at: "",
  ...over,
});

describe("badge", () => {
  it.each([
    ["2026-12-01T10:00:06Z", false, "Sending in 6s"],
    // Rounded up: 5.001 s left still reads 6.
    ["2026-12-01T10:00:05.999Z", false, "Sending in 6s"],
    ["2026-12-01T10:00:00.001Z", false, "Sending in 1s"],
    ["2026-12-01T10:00:00Z", false, "Sending"],
    ["2026-12-01T09:59:00Z", false, "Sending"],
    ["", false, "Sending"],
    ["not a time", false, "Sending"],
    ["2026-12-01T10:00:06Z", true, "Failed"],
    ["", true, "Failed"],
  ])("send_at %j failed %s → %s", (sendAt, failed, text) => {
    expect(badgeText({ send_at: sendAt, failed }, now)).toBe(text);
  });

  it("never counts below zero", () => {
    expect(secondsLeft({ send_at: "2020-01-01T00:00:00Z" }, now)).toBe(0);
  });
});

it.each([
  [0, "0 messages sending or waiting to retry"],
  [1, "1 message sending or waiting to retry"],
  [2, "2 messages sending or waiting to retry"],
])("count %i", (n, text) => expect(countText(n)).toBe(text));

describe("refetchDelay", () => {
  it.each([
    [[], null],
    [[item(), item({ failed: true })], null],
    [[item({ send_at: "2026-12-01T10:00:04Z" }), item({ send_at: "2026-12-01T10:00:02Z" })], 2500],
    // Already past: at once.
    [[item({ send_at: "2026-12-01T09:59:59Z" }), item({ send_at: "2026-12-01T10:00:05Z" })], 0],
    [[item({ send_at: "bogus" }), item({ send_at: "2026-12-01T10:00:01Z" })], 1500],
  ])("%#", (items, delay) => {
    expect(refetchDelay(readOutbox(items), now)).toBe(delay);
  });
});

it("reads what it can of the program's answer and leaves out rows it cannot key", () => {
  expect(readOutbox(null)).toEqual([]);
  expect(readOutbox({ draft_id: "x" })).toEqual([]);
  expect(
    readOutbox([
      null,
      7,
      { subject: "no id" },
      { draft_id: "d2", subject: 5, failed: "yes", last_error: null, send_at: 3 },
      item(),
    ]),
  ).toEqual([
    { account_id: "", draft_id: "d2", subject: "", recipients: "", failed: false, last_error: "", send_at: "" },
    item(),
  ]);
});
