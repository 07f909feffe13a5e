import { describe, expect, it } from "vitest";
import { afterFetch, afterGrow, appendNew, fetchLimit, newWindow, resetWindow, shouldGrow, type ListWindow } from "./paging";

describe("list windows", () => {
  it("pages 450 rows as 200, 400, 600 and then stops", () => {
    const total = 450;
    let w = newWindow();
    let rows = Math.min(total, fetchLimit(w, false));
    w = afterFetch(w, fetchLimit(w, false), rows);
    const sizes = [w.size];
    while (shouldGrow(w, rows - 1, 8, rows)) {
      const got = Math.min(200, total - rows);
      rows += got;
      w = afterGrow(w, got);
      sizes.push(w.size);
    }
    expect(sizes).toEqual([200, 400, 600]);
    expect(rows).toBe(450);
    expect(w.exhausted).toBe(true);
  });

  const refetches: [string, Partial<ListWindow>, number][] = [
    ["at the bottom of a grown list: the whole window", { size: 600, shown: 450 }, 600],
    ["at the top of a grown list: the view plus a page", { size: 2000, shown: 7 }, 207],
    ["deep in a long list: the view plus a page", { size: 5000, shown: 1500 }, 1700],
    ["never below a page", { size: 200, shown: 0 }, 200],
  ];
  it.each(refetches)("a refetch %s", (_, w, want) => {
    expect(fetchLimit({ ...newWindow(), ...w }, true)).toBe(want);
    expect(fetchLimit({ ...newWindow(), ...w }, false)).toBe(w.size);
  });

  const grows: [string, Partial<ListWindow>, number, boolean][] = [
    ["far from the end", {}, 50, false],
    ["one view from the end", {}, 191, true],
    ["just over a view from the end", {}, 190, false],
    ["exhausted", { exhausted: true }, 199, false],
    ["already growing", { growing: true }, 199, false],
    ["after a failed grow", { failed: true }, 199, false],
  ];
  it.each(grows)("grows %s", (_, w, lastVisible, want) => {
    expect(shouldGrow({ ...newWindow(), ...w }, lastVisible, 8, 200)).toBe(want);
  });

  it("appends only new rows and resets to the first page", () => {
    expect(appendNew([{ id: "a" }, { id: "b" }], [{ id: "b" }, { id: "c" }]).map((r) => r.id)).toEqual(["a", "b", "c"]);
    const reset = resetWindow({ ...newWindow(), size: 800, growing: true, failed: true, generation: 3 }, 800);
    expect(reset).toMatchObject({ size: 200, exhausted: false, growing: false, failed: false, generation: 4 });
    expect(resetWindow(newWindow(), 120).exhausted).toBe(true);
  });
});
