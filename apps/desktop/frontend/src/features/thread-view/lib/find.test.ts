import { describe, expect, it } from "vitest";
import { countMatches, findPattern, firstMatch, ordinal, step } from "./find";

describe("findPattern", () => {
  it.each([
    ["  ", null],
    ["a.b", "a\\.b"],
    ["lunch  at", "lunch\\s+at"],
    ["(x)", "\\(x\\)"],
  ])("%j → %s", (text, expected) => expect(findPattern(text)).toBe(expected));

  it("matches two words across any white space, ignoring case", () => {
    const p = findPattern("lunch  AT");
    expect(countMatches(p, "Lunch\nat one, lunch at two, lunchat")).toBe(2);
    expect(countMatches(findPattern("a+b"), "a+b aab")).toBe(1);
    expect(countMatches(null, "anything")).toBe(0);
  });
});

describe("travel", () => {
  // Subject, then three messages; the middle one has no matches.
  const counts = [1, 2, 0, 1];
  it("walks forward through the sources and wraps around", () => {
    let at = firstMatch(counts);
    const seen: number[] = [];
    for (let k = 0; k < 5; k++) {
      seen.push(ordinal(counts, at));
      at = step(counts, at, 1);
    }
    expect(seen).toEqual([1, 2, 3, 4, 1]);
  });

  it("walks back to the last match of the previous source", () => {
    let at = firstMatch(counts);
    const seen: number[] = [];
    for (let k = 0; k < 5; k++) {
      at = step(counts, at, -1);
      seen.push(ordinal(counts, at));
    }
    expect(seen).toEqual([4, 3, 2, 1, 4]);
    expect(step(counts, { source: 1, index: 0 }, -1)).toEqual({ source: 0, index: 0 });
  });

  it("has no position without matches", () => {
    expect(firstMatch([0, 0])).toBeNull();
    expect(step([0, 0], null, 1)).toBeNull();
    expect(ordinal([0], null)).toBe(0);
    // Counts that shrank under the current match start over.
    expect(step([0, 3], { source: 4, index: 0 }, 1)).toEqual({ source: 1, index: 0 });
  });
});
