import { describe, expect, it } from "vitest";
import { batchLines, deferredLog, type Clock } from "./clock";

describe("diagnostic lines", () => {
  it("go out after the paint, one call for all the lines before it, at most a batch a call", () => {
    const paints: (() => void)[] = [];
    const clock: Clock = { now: () => 0, after: () => () => undefined, afterPaint: (fn) => paints.push(fn) };
    const writes: string[] = [];
    const log = deferredLog((text) => writes.push(text), clock);
    log("edit #1 begin, 1 pending");
    log("move-race: move archive thread=t1 edit=#1 viewed=");
    expect(writes).toEqual([]);
    paints.shift()!();
    expect(writes).toEqual(["edit #1 begin, 1 pending\nmove-race: move archive thread=t1 edit=#1 viewed="]);

    for (let i = 0; i < batchLines + 1; i++) log(`line ${i}`);
    expect(paints).toHaveLength(1);
    paints.shift()!();
    expect(writes.slice(1).map((w) => w.split("\n").length)).toEqual([batchLines, 1]);
    expect(writes.at(-1)).toBe(`line ${batchLines}`);
  });
});
