import { describe, expect, it } from "vitest";
import { InboxZeroMemory, oneLiners, timeOfDay } from "./inbox-zero";

describe("inbox zero", () => {
  it.each([
    [4, "night"],
    [5, "morning"],
    [11, "morning"],
    [12, "afternoon"],
    [16, "afternoon"],
    [17, "evening"],
    [20, "evening"],
    [21, "night"],
    [0, "night"],
  ])("hour %d is %s", (hour, want) => expect(timeOfDay(hour)).toBe(want));

  it("draws a new sentence when the inbox is emptied, keeps it when an empty one is shown again", () => {
    let r = 0;
    const memory = new InboxZeroMemory(() => r);
    memory.learn([["all", true], ["f_in", false]]);
    const first = memory.showEmpty("f_in", false);
    expect(memory.showEmpty("f_in", false)).toBe(first);

    // The user archives the last thread in view: a new sentence, never the same.
    const emptied = memory.showEmpty("all", true);
    expect(emptied).not.toBe(first);
    memory.learn([["all", false], ["f_in", false]]);
    // To a folder and back: the same sentence.
    expect(memory.showEmpty("all", false)).toBe(emptied);

    // An inbox that had threads is found empty: a new one.
    memory.learn([["all", false], ["f_in", true]]);
    r = 0.5;
    const revealed = memory.showEmpty("f_in", false);
    expect(revealed).not.toBe(emptied);
    expect(revealed).toBeLessThan(oneLiners.length);
  });

  it("keeps the sentence while the sidebar still counts threads the user has just removed", () => {
    const memory = new InboxZeroMemory(() => 0.3);
    memory.learn([["all", true]]);
    const emptied = memory.showEmpty("all", true);
    // The removals wait out their undo window: a sidebar read now still
    // counts them, and may land after the empty list was shown.
    memory.learn([["all", true]]);
    expect(memory.showEmpty("all", false)).toBe(emptied);
    memory.learn([["all", false]]);
    expect(memory.showEmpty("all", false)).toBe(emptied);
    // New mail afterwards, emptied again elsewhere: found empty, a new one.
    memory.learn([["all", true]]);
    expect(memory.showEmpty("all", false)).not.toBe(emptied);
  });
});
