import { describe, expect, it } from "vitest";
import { formatCapDate, formatResultCount } from "./format-count";

describe("result count", () => {
  it.each([
    [1204, true, "1,204+ results"],
    [1204, false, "1,204 results"],
    [1, false, "1 result"],
    [1, true, "1+ results"],
    [0, false, "0 results"],
    [1234567, false, "1,234,567 results"],
  ])("%d more=%s", (n, more, want) => expect(formatResultCount(n, more)).toBe(want));

  it("prints the capping date or one day", () => {
    expect(formatCapDate("2024-03-03T12:00:00Z")).toBe("3 Mar 2024");
    expect(formatCapDate("")).toBe("one day");
  });
});
