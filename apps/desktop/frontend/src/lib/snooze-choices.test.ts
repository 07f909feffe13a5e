import { describe, expect, it } from "vitest";
import { customSnoozeStart, snoozeChoices } from "./snooze-choices";

// Local wall-clock times; 2026-03-04 is a Wednesday.
const local = (y: number, mo: number, d: number, h: number, mi = 0) => new Date(y, mo - 1, d, h, mi);
const show = (now: Date) =>
  snoozeChoices(now).map((c) => [c.id, c.wakeAt.toDateString() + " " + c.wakeAt.toTimeString().slice(0, 5)]);

describe("snooze choices", () => {
  it.each([
    [
      "Wednesday 16:30",
      local(2026, 3, 4, 16, 30),
      [
        ["later-today", "Wed Mar 04 2026 19:00"],
        ["this-evening", "Wed Mar 04 2026 18:00"],
        ["tomorrow-morning", "Thu Mar 05 2026 09:00"],
        ["this-weekend", "Sat Mar 07 2026 09:00"],
        ["next-week", "Mon Mar 09 2026 09:00"],
      ],
    ],
    [
      "Wednesday 17:05 (no evening)",
      local(2026, 3, 4, 17, 5),
      [
        ["later-today", "Wed Mar 04 2026 20:00"],
        ["tomorrow-morning", "Thu Mar 05 2026 09:00"],
        ["this-weekend", "Sat Mar 07 2026 09:00"],
        ["next-week", "Mon Mar 09 2026 09:00"],
      ],
    ],
    [
      "Saturday (no weekend, Monday next)",
      local(2026, 3, 7, 10),
      [
        ["later-today", "Sat Mar 07 2026 13:00"],
        ["this-evening", "Sat Mar 07 2026 18:00"],
        ["tomorrow-morning", "Sun Mar 08 2026 09:00"],
        ["next-week", "Mon Mar 09 2026 09:00"],
      ],
    ],
    [
      "Monday (a week later)",
      local(2026, 3, 9, 8, 15),
      [
        ["later-today", "Mon Mar 09 2026 11:00"],
        ["this-evening", "Mon Mar 09 2026 18:00"],
        ["tomorrow-morning", "Tue Mar 10 2026 09:00"],
        ["this-weekend", "Sat Mar 14 2026 09:00"],
        ["next-week", "Mon Mar 16 2026 09:00"],
      ],
    ],
    [
      "late evening runs past midnight, month end",
      local(2026, 3, 31, 22, 40),
      [
        ["later-today", "Wed Apr 01 2026 01:00"],
        ["tomorrow-morning", "Wed Apr 01 2026 09:00"],
        ["this-weekend", "Sat Apr 04 2026 09:00"],
        ["next-week", "Mon Apr 06 2026 09:00"],
      ],
    ],
  ])("%s", (_name, now, expected) => {
    expect(show(now)).toEqual(expected);
  });

  it("labels each choice with its wake time in the snooze form", () => {
    const c = snoozeChoices(local(2026, 3, 4, 16, 30), true);
    expect(c.map((x) => [x.label, x.target])).toEqual([
      ["Later today", "Today 7:00 PM"],
      ["This evening", "Today 6:00 PM"],
      ["Tomorrow morning", "Tomorrow 9:00 AM"],
      ["This weekend", "Sat 9:00 AM"],
      ["Next week", "Mon 9:00 AM"],
    ]);
  });

  it.each([
    [local(2026, 3, 4, 8, 59), local(2026, 3, 4, 9)],
    [local(2026, 3, 4, 9, 0), local(2026, 3, 5, 9)],
  ])("the custom dialog starts at %s → %s", (now, start) => {
    expect(customSnoozeStart(now)).toEqual(start);
  });
});
