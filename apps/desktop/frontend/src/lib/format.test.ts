import { describe, expect, it } from "vitest";
import {
  formatAge,
  formatBytes,
  formatClock,
  formatFullDate,
  formatListDate,
  formatSnoozeTime,
  formatSyncedAt,
  twelveHourClock,
} from "./format";

// Local times, so the cases hold in any time zone. Tue 5 Mar 2024, 21:05.
const now = new Date(2024, 2, 5, 21, 5, 30);
const at = (month: number, day: number, h = 0, m = 0, year = 2024) => new Date(year, month - 1, day, h, m);

describe("twelveHourClock", () => {
  it.each([
    ["12", "24", true],
    ["24", "12", false],
    ["system", "12", true],
    ["system", "24", false],
    ["system", undefined, false],
    ["bogus", "12", true],
    [undefined, "12", true],
    [undefined, undefined, false],
  ])("setting %s with the system's %s → %s", (setting, cycle, expected) => {
    expect(twelveHourClock(setting, cycle)).toBe(expected);
  });
});

describe("formatClock", () => {
  it.each([
    [at(3, 5, 21, 5), true, "9:05 PM"],
    [at(3, 5, 21, 5), false, "21:05"],
    [at(3, 5, 0, 7), true, "12:07 AM"],
    [at(3, 5, 0, 7), false, "00:07"],
    [at(3, 5, 12, 0), true, "12:00 PM"],
    [at(3, 5, 9, 30), false, "09:30"],
    ["not a date", true, ""],
  ])("%s (12h %s) → %s", (value, h12, expected) => {
    expect(formatClock(value, h12)).toBe(expected);
  });
});

describe("formatListDate", () => {
  it.each([
    ["today", at(3, 5, 0, 1), false, "00:01"],
    ["today, 12-hour", at(3, 5, 8, 0), true, "8:00 AM"],
    ["yesterday", at(3, 4, 23, 59), false, "Mon"],
    ["six days back", at(2, 28, 10), false, "Wed"],
    ["seven days back", at(2, 27, 10), false, "27 Feb"],
    ["earlier this year", at(1, 3, 10), false, "3 Jan"],
    ["later this year (clock ahead)", at(3, 7, 10), false, "7 Mar"],
    ["last year, within the week", at(12, 31, 10, 0, 2023), false, "31 Dec 2023"],
    ["earlier year", at(3, 3, 10, 0, 2021), false, "3 Mar 2021"],
    ["an RFC 3339 text", "2024-01-15T12:00:00Z", false, "15 Jan"],
    ["invalid", "yesterday", false, ""],
    ["empty", "", false, ""],
    ["missing", undefined, false, ""],
  ])("%s", (_, value, h12, expected) => {
    expect(formatListDate(value, h12, now)).toBe(expected);
  });
});

describe("the other date forms", () => {
  it.each([
    ["synced today", formatSyncedAt(at(3, 5, 9, 5), false, now), "09:05"],
    ["synced earlier", formatSyncedAt(at(3, 3, 21, 5), false, now), "3 Mar, 21:05"],
    ["synced earlier, 12-hour", formatSyncedAt(at(3, 3, 21, 5), true, now), "3 Mar, 9:05 PM"],
    ["synced, invalid", formatSyncedAt("x", false, now), ""],
    ["full date", formatFullDate(at(3, 5, 21, 5), false), "Tue 5 Mar 2024, 21:05"],
    ["full date, 12-hour", formatFullDate(at(3, 3, 9, 5, 2024), true), "Sun 3 Mar 2024, 9:05 AM"],
    ["full date, invalid", formatFullDate(null, false), ""],
  ])("%s", (_, actual, expected) => {
    expect(actual).toBe(expected);
  });
});

describe("formatAge", () => {
  const ago = (seconds: number) => new Date(now.getTime() - seconds * 1000);
  it.each([
    [0, "just now"],
    [59, "just now"],
    [-30, "just now"],
    [60, "1m ago"],
    [59 * 60 + 59, "59m ago"],
    [3600, "1h ago"],
    [23 * 3600 + 3599, "23h ago"],
    [24 * 3600, "1d ago"],
    [40 * 86400, "40d ago"],
  ])("%i seconds → %s", (seconds, expected) => {
    expect(formatAge(ago(seconds), now)).toBe(expected);
  });
  it("prints nothing for an invalid time", () => {
    expect(formatAge("soon", now)).toBe("");
  });
});

describe("formatSnoozeTime", () => {
  it.each([
    [at(3, 5, 23, 0), false, "Today 23:00"],
    [at(3, 6, 9, 0), true, "Tomorrow 9:00 AM"],
    [at(3, 7, 9, 0), false, "Thu 09:00"],
    [at(3, 11, 9, 0), true, "Mon 9:00 AM"],
    [at(3, 12, 9, 0), false, "12 Mar, 09:00"],
    [at(1, 2, 9, 0, 2025), false, "2 Jan, 09:00"],
    ["", false, ""],
  ])("%s → %s", (value, h12, expected) => {
    expect(formatSnoozeTime(value, h12, now)).toBe(expected);
  });
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [10 * 1024 - 52, "9.9 KB"],
    [10 * 1024 - 10, "10 KB"],
    [10 * 1024, "10 KB"],
    [1024 * 1024 - 1, "1.0 MB"],
    [5.25 * 1024 * 1024, "5.3 MB"],
    [250 * 1024 * 1024, "250 MB"],
    [3 * 1024 ** 3, "3.0 GB"],
    [5000 * 1024 ** 3, "5000 GB"],
    [-1, "0 B"],
    [Number.NaN, "0 B"],
    [Number.POSITIVE_INFINITY, "0 B"],
    ["12", "0 B"],
  ])("%s → %s", (size, expected) => {
    expect(formatBytes(size)).toBe(expected);
  });
});
