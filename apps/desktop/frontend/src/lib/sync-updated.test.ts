import { describe, expect, it } from "vitest";
import { SyncUpdatedGate } from "./sync-updated";

function setup() {
  const log: string[] = [];
  let refreshes = 0;
  const gate = new SyncUpdatedGate(
    () => refreshes++,
    (line) => log.push(line),
  );
  return { gate, log, refreshes: () => refreshes };
}

describe("sync:updated", () => {
  it("refreshes on every event while the composer is closed", () => {
    const { gate, log, refreshes } = setup();
    gate.onEvent();
    gate.onEvent();
    expect(refreshes()).toBe(2);
    expect(log).toEqual(["sync:updated paused=false", "sync:updated paused=false"]);
  });

  it("holds several events while composing and refreshes once on close", () => {
    const { gate, log, refreshes } = setup();
    gate.setComposerOpen(true);
    gate.onEvent();
    gate.onEvent();
    gate.onEvent();
    expect(refreshes()).toBe(0);
    gate.setComposerOpen(true); // another draft opens: still paused
    expect(refreshes()).toBe(0);
    gate.setComposerOpen(false);
    expect(refreshes()).toBe(1);
    gate.setComposerOpen(false);
    expect(refreshes()).toBe(1);
    expect(log).toEqual(Array(3).fill("sync:updated paused=true"));
  });

  it("refreshes nothing on close when no event came", () => {
    const { gate, refreshes } = setup();
    gate.setComposerOpen(true);
    gate.setComposerOpen(false);
    expect(refreshes()).toBe(0);
    gate.onEvent();
    expect(refreshes()).toBe(1);
  });
});
