import { describe, expect, it } from "vitest";
import { PlaceRegistry } from "./place";

describe("hand-over of the selection", () => {
  it("moves the route once, to the last row, when keys come faster than the route", () => {
    const queued: (() => void)[] = [];
    const places = new PlaceRegistry((fn) => queued.push(fn));
    const routed: string[] = [];
    // J, J, J on "a" before the first paint: each steps on from the row
    // shown, not from the route, which is still at "a".
    places.show(places.shownSelection("a"), "b", () => routed.push("b"));
    expect(places.shownSelection("a")).toBe("b");
    places.show("a", "c", () => routed.push("c"));
    places.show("a", "d", () => routed.push("d"));
    expect(places.shownSelection("a")).toBe("d");
    for (const fn of queued) fn();
    expect(routed).toEqual(["d"]);
  });

  it("shows the route's own row once the route has moved on or the hand-over ended", () => {
    const places = new PlaceRegistry((fn) => fn());
    places.show("a", "b", () => undefined);
    expect(places.shownSelection("a")).toBe("b");
    // Another route (a click elsewhere) wins over a hand-over from "a".
    expect(places.shownSelection("x")).toBe("x");
    places.show(undefined, null, () => undefined);
    expect(places.shownSelection(undefined)).toBeUndefined();
    places.endHandover();
    expect(places.shownSelection("a")).toBe("a");
  });
});
