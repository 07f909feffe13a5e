import { describe, expect, it } from "vitest";
import { formatTime, parseTime, stepTime } from "./time-field";

const hm = (h: number, m: number) => h * 60 + m;

describe("typed times", () => {
  it.each([
    ["930p", hm(21, 30)],
    ["9:30 PM", hm(21, 30)],
    ["9.30p.m.", hm(21, 30)],
    ["12a", hm(0, 0)],
    ["12 am", hm(0, 0)],
    ["12p", hm(12, 0)],
    ["12:15 a.m.", hm(0, 15)],
    ["21h05", hm(21, 5)],
    ["0930", hm(9, 30)],
    ["930", hm(9, 30)],
    ["9", hm(9, 0)],
    ["23", hm(23, 0)],
    [" 7 : 05 ", hm(7, 5)],
    ["1:5", hm(1, 5)],
    ["0:00", 0],
    ["23:59", hm(23, 59)],
  ])("%j → %d", (text, minutes) => {
    expect(parseTime(text)).toBe(minutes);
  });

  it.each(["13pm", "0a", "24", "24:00", "9:60", "960", "", "p", "12345", "9:30x", "a9", "1:2:3", "9::30"])("%j is not a time", (text) => {
    expect(parseTime(text)).toBeNull();
  });

  it.each([
    [hm(21, 30), true, "9:30 PM"],
    [0, true, "12:00 AM"],
    [hm(12, 5), true, "12:05 PM"],
    [hm(9, 5), false, "09:05"],
    [hm(21, 30), false, "21:30"],
  ])("%d shows as %j", (minutes, hour12, text) => {
    expect(formatTime(minutes, hour12 as boolean)).toBe(text);
  });

  it.each([
    [hm(23, 59), 1, 0],
    [0, -1, hm(23, 59)],
    [hm(23, 30), 60, hm(0, 30)],
    [hm(0, 10), -60, hm(23, 10)],
  ])("stepping %d by %d wraps to %d", (from, by, to) => {
    expect(stepTime(from, by)).toBe(to);
  });
});
