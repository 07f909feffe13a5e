import { describe, expect, it } from "vitest";
import { idsText } from "@/features/actions";
import { findLeaving, withLeaving } from "./leaving";

const drawn = (...keys: string[]) => new Set(keys);

describe("leaving rows", () => {
  it.each([
    ["one drawn row removed", ["a", "b", "c"], ["a", "c"], drawn("a", "b", "c"), [{ key: "b", index: 1 }]],
    ["rows added at the end (a grow)", ["a", "b"], ["a", "b", "c"], drawn("a", "b"), []],
    ["a row removed out of sight", ["a", "b", "c", "d"], ["a", "b", "c"], drawn("a", "b"), []],
    ["a drawn row pushed down by a new one above", ["a", "b"], ["n", "a", "b"], drawn("a", "b"), []],
    ["two drawn rows removed, one replaced", ["a", "b", "c", "d"], ["a", "x", "d"], drawn("a", "b", "c", "d"), [
      { key: "b", index: 1 },
      { key: "c", index: 2 },
    ]],
    ["the whole list emptied", ["a", "b"], [], drawn("a", "b"), [
      { key: "a", index: 0 },
      { key: "b", index: 1 },
    ]],
  ])("%s", (_, prev, next, shown, want) => {
    expect(findLeaving(prev, next, shown)).toEqual(want);
  });

  it("names the leaving rows in place in the diagnostic line, marked", () => {
    const leaving = findLeaving(["a", "b", "c", "d"], ["a", "d"], drawn("a", "b", "c", "d"));
    expect(idsText(withLeaving(["a", "d"], leaving))).toBe("[a,~b,~c,d]");
    expect(idsText(withLeaving(["a"], [{ key: "zzzzzzzzzzzz", index: 5 }]))).toBe("[a,~zzzzzzzzzz]");
  });
});
