import { describe, expect, it } from "vitest";
import { KeyRounds, maxKeyRounds, type RoundsView } from "./key-rounds";

const idle = (rows: number): RoundsView => ({ rows, busy: false, canLoad: true });

describe("rounds after the last row", () => {
  it("goes on through rounds that add nothing, waiting for each, until rows come", () => {
    const r = new KeyRounds();
    r.start(10);
    expect(r.next(idle(10))).toBe("round");
    expect(r.next({ ...idle(10), busy: true })).toBe("wait");
    expect(r.next(idle(10))).toBe("round");
    expect(r.next(idle(11))).toBe("stop");
    expect(r.next(idle(11))).toBe("stop");
  });

  it("stops when nothing more can load", () => {
    const r = new KeyRounds();
    r.start(3);
    expect(r.next({ rows: 3, busy: false, canLoad: false })).toBe("stop");
    expect(r.next(idle(3))).toBe("stop");
  });

  it(`runs at most ${maxKeyRounds} rounds`, () => {
    const r = new KeyRounds();
    r.start(0);
    let runs = 0;
    while (r.next(idle(0)) === "round") runs++;
    expect(runs).toBe(maxKeyRounds);
  });

  it("does nothing before the keys ask", () => {
    expect(new KeyRounds().next(idle(0))).toBe("stop");
  });
});
