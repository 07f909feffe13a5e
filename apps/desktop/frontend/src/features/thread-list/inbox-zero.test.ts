import { describe, expect, it } from "vitest";
import { InboxZeroMemory, inboxEntries, oneLiners, timeOfDay } from "./inbox-zero";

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

  it("remembers that an inbox had threads even after it was learned empty again", () => {
    const memory = new InboxZeroMemory(() => 0);
    memory.learn([["all", false], ["f_a", false], ["f_b", false]]);
    const first = memory.showEmpty("f_a", false);
    // Mail came to f_b and went while another list was on screen.
    memory.learn([["all", true], ["f_a", false], ["f_b", true]]);
    memory.learn([["all", false], ["f_a", false], ["f_b", false]]);
    const revealed = memory.showEmpty("f_b", false);
    expect(revealed).not.toBe(first);
    // Shown once, it is an inbox that was already empty.
    expect(memory.showEmpty("f_b", false)).toBe(revealed);
    expect(memory.showEmpty("all", false)).not.toBe(revealed);
  });

  it("takes no count for the inbox in view as threads it had", () => {
    const memory = new InboxZeroMemory(() => 0);
    memory.learn([["all", true]]);
    const emptied = memory.showEmpty("all", true);
    const gone = memory.onScreen("all");
    // A sidebar read before the last archive lands after the list emptied.
    memory.learn([["all", true]]);
    memory.learn([["all", false]]);
    gone();
    expect(memory.showEmpty("all", false)).toBe(emptied);
  });

  it.each([
    ["no folders", [], [["all", false]]],
    [
      "inboxes of two lists, hidden ones included",
      [
        [{ id: "f_in", role: "inbox", thread_count: 0 }, { id: "f_dr", role: "drafts", thread_count: 4 }],
        [{ id: "f_in", role: "inbox", thread_count: 0 }, { id: "f_hidden", role: "inbox", thread_count: 2 }],
      ],
      [["f_in", false], ["f_hidden", true], ["all", true]],
    ],
    [
      "either list saying threads wins",
      [[{ id: "f_in", role: "inbox", thread_count: 3 }], [{ id: "f_in", role: "inbox", thread_count: 0 }]],
      [["f_in", true], ["all", true]],
    ],
  ])("learns from %s", (_name, lists, want) => {
    expect(inboxEntries(lists as never)).toEqual(want);
  });
});
