// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { flushDrafts, installFlushDrafts, registerFlush } from "./flush-drafts";

describe("varloFlushDrafts", () => {
  it("resolves once every flush has finished, failed ones included", async () => {
    const done: string[] = [];
    let release!: () => void;
    const slow = new Promise<void>((resolve) => (release = resolve));
    const offSlow = registerFlush(async () => {
      await slow;
      done.push("slow");
    });
    const offFailing = registerFlush(() => Promise.reject(new Error("disk full")));
    const offThrowing = registerFlush(() => {
      throw new Error("sync throw");
    });
    installFlushDrafts(window);

    let settled = false;
    const all = window.varloFlushDrafts!().then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    release();
    await all;
    expect(done).toEqual(["slow"]);

    offSlow();
    offFailing();
    offThrowing();
    await expect(flushDrafts()).resolves.toBeUndefined();
  });

  it("ends only the registration it was given", async () => {
    let calls = 0;
    const flush = () => void calls++;
    const first = registerFlush(flush);
    const second = registerFlush(flush);
    await flushDrafts();
    expect(calls).toBe(2);
    first();
    await flushDrafts();
    expect(calls).toBe(3);
    second();
  });
});
