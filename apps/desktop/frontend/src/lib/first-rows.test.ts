import { afterEach, describe, expect, it, vi } from "vitest";
import { afterFirstRows } from "./first-rows";

const observed = () => new Promise((r) => setTimeout(r, 0));

describe("afterFirstRows", () => {
  afterEach(() => {
    performance.clearMarks();
    vi.useRealTimers();
  });

  it("runs once when the first rows are marked, and at once when they already were", async () => {
    const fn = vi.fn();
    afterFirstRows(fn);
    performance.mark("varlo:frame");
    await observed();
    expect(fn).not.toHaveBeenCalled();
    performance.mark("varlo:first-rows");
    performance.mark("varlo:first-rows");
    await observed();
    expect(fn).toHaveBeenCalledTimes(1);

    const late = vi.fn();
    afterFirstRows(late);
    expect(late).toHaveBeenCalledTimes(1);
  });

  it("runs when the window stops looking for rows, and never once cancelled", async () => {
    vi.useFakeTimers();
    const fn = vi.fn();
    const cancelled = vi.fn();
    afterFirstRows(fn);
    afterFirstRows(cancelled)();
    vi.advanceTimersByTime(30_000);
    expect(fn).toHaveBeenCalledTimes(1);
    vi.useRealTimers();
    performance.mark("varlo:first-rows");
    await observed();
    expect(fn).toHaveBeenCalledTimes(1);
    expect(cancelled).not.toHaveBeenCalled();
  });
});
