// The thread list on a seeded profile: paging in windows of 200 as the user
// scrolls, a sync's refetch in one call capped at what is in view plus a
// page, the Snoozed view, the empty states, and how it looks.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { axeScan, missing, openPage, screenshot, startSeeded, until } from "./harness.mjs";

const skip = missing();

// The program's "thread list: window N, after B, R rows" lines so far.
function listCalls(host) {
  const text = readFileSync(host.logFile, "utf8");
  return [...text.matchAll(/thread list: window (\d+), after (true|false), (\d+) rows/g)].map((m) => [
    Number(m[1]),
    m[2] === "true",
    Number(m[3]),
  ]);
}

const listRows = (page) => page.locator('[role="listbox"][aria-label="Conversations"] [role="option"]');
const transparent = "rgba(0, 0, 0, 0)";

const scroller = (page) => page.locator('[role="listbox"][aria-label="Conversations"]').locator("..");

// The drawn rows of a list, top to bottom, as [top, height] on screen.
const drawnRows = (list) =>
  list.evaluate((el) =>
    [...el.children]
      .filter((c) => c.dataset.index !== undefined)
      .sort((a, b) => a.dataset.index - b.dataset.index)
      .map((c) => {
        const box = c.getBoundingClientRect();
        return [box.top, box.height];
      }),
  );

// Every row has one height in every list, and each starts where the one
// above it ends: the list places rows at that height without measuring them.
function assertOnePitch(rows, height) {
  assert.ok(rows.length > 3, `${rows.length} rows drawn`);
  rows.forEach(([top, h], i) => {
    assert.equal(h, height, `row ${i} is ${h}px tall`);
    if (i > 0) assert.equal(top - rows[i - 1][0], height, `row ${i} starts ${top - rows[i - 1][0]}px below the one above`);
  });
}

describe("thread list", { skip: skip || false }, () => {
  let session, host, browser;
  before(async () => {
    // Seeded at the real time: snoozes wake days later, so the host keeps
    // them snoozed.
    const now = new Date().toISOString().replace(/\.\d+Z$/, "Z");
    session = await startSeeded(["--messages", "4200", "--now", now]);
    ({ host, browser } = session);
  });
  after(async () => {
    await session?.close();
  });

  it("pages All Inboxes as 200, 400, 600 and refetches in one capped call after a sync", async () => {
    const page = await openPage(browser, host, { path: "#/inbox" });
    await page.locator('[role="option"]').first().waitFor();
    // The first window, then the page after it read ahead.
    await until("the first window", () => listCalls(host).length === 2);
    assert.deepEqual(listCalls(host), [
      [200, false, 200],
      [200, true, 200],
    ]);

    // Scroll to the end until the list is exhausted.
    const s = scroller(page);
    for (let i = 0; i < 40 && listCalls(host).length < 3; i++) {
      await s.evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
      await page.waitForTimeout(100);
    }
    await until("three windows", () => listCalls(host).length === 3);
    // The seeded inboxes hold between 400 and 600 threads that are not
    // snoozed.
    const total = 400 + listCalls(host)[2][2];
    assert.ok(total > 400 && total < 600, `All Inboxes holds ${total} threads`);
    assert.deepEqual(listCalls(host), [
      [200, false, 200],
      [200, true, 200],
      [200, true, total - 400],
    ]);
    await s.evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
    await page.waitForTimeout(300);
    assert.equal(listCalls(host).length, 3, "no grow past the end");

    // Every "sync:updated" (a refresh of every account sends one per
    // account) refetches the list in one call from the top.
    const syncs = async () => {
      const before = listCalls(host).length;
      await host.call("Network.RefreshAll");
      await until("the refetch", () => listCalls(host).length > before);
      // The accounts' events arrive one by one: wait until the list is quiet.
      let seen = -1;
      await until("a quiet list", async () => {
        const n = listCalls(host).length;
        if (n === seen) return true;
        seen = n;
        await new Promise((r) => setTimeout(r, 1500));
        return false;
      }, 60_000);
      return listCalls(host).slice(before);
    };
    // At the bottom: the whole grown window.
    for (const call of await syncs()) assert.deepEqual(call, [600, false, total]);

    // At the top: what is in view plus one page, not the whole window.
    await s.evaluate((el) => el.scrollTo({ top: 0 }));
    await page.waitForTimeout(200);
    // Each refetch may be followed by the page after it read ahead.
    for (const [limit, afterCursor, rows] of await syncs()) {
      if (afterCursor) {
        assert.deepEqual([limit, rows], [200, 200]);
        continue;
      }
      assert.ok(limit >= 200 && limit <= 220, `limit ${limit}`);
      assert.equal(rows, limit);
    }
    assert.equal(await page.locator('[role="option"][aria-selected]').count() > 0, true);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  for (const theme of ["light", "dark"]) {
    it(`looks right in ${theme}`, async () => {
      // Each screen at the window's minimum size, checked, then larger.
      const page = await openPage(browser, host, { path: "#/inbox", theme });
      const both = async (name) => {
        await screenshot(page, `${name}-${theme}-1000`);
        await page.setViewportSize({ width: 1440, height: 900 });
        await screenshot(page, `${name}-${theme}-1440`);
        await page.setViewportSize({ width: 1000, height: 640 });
      };
      await page.locator('[role="option"]').first().waitFor();
      await page.locator('[role="option"]').nth(2).click();
      await page.waitForLoadState("networkidle");
      assert.deepEqual(await axeScan(page), []);
      const inboxRows = await drawnRows(page.getByRole("listbox", { name: "Conversations" }));
      const height = inboxRows[0][1];
      assertOnePitch(inboxRows, height);
      await both("inbox");

      await page.getByRole("button", { name: "List options" }).click();
      await page.getByRole("menuitemcheckbox", { name: "Show unread only" }).waitFor();
      assert.deepEqual(await axeScan(page), []);
      await screenshot(page, `options-${theme}-1000`);
      await page.keyboard.press("Escape");

      await page.goto(`${host.url}#/snoozed`);
      await page.getByText("Threads return to the inbox at their wake time").waitFor();
      const snoozed = page.getByRole("list", { name: "Snoozed conversations" });
      assert.match(await snoozed.getByRole("listitem").first().innerText(), /Snoozed until /);
      // A snoozed row's one line of wake time keeps the snippet's two.
      assertOnePitch(await drawnRows(snoozed), height);
      assert.deepEqual(await axeScan(page), []);
      await both("snoozed");
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });

    it(`keys hide the hover until the mouse moves, and a leaving row fades while the rows below close up (${theme})`, async () => {
      const page = await openPage(browser, host, { path: "#/inbox", theme });
      const rows = listRows(page);
      await rows.nth(4).waitFor();
      await rows.nth(0).click();
      const hovered = rows.nth(2);
      const box = await hovered.boundingBox();
      await page.mouse.move(box.x + 40, box.y + 30);
      const background = () => hovered.evaluate((el) => getComputedStyle(el).backgroundColor);
      assert.notEqual(await background(), transparent, "the hovered row is lit");

      await page.keyboard.press("j");
      await rows.nth(1).and(page.locator('[aria-selected="true"]')).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains("keyboard-mode")), true);
      assert.equal(await background(), transparent, "no hover highlight in keyboard mode");
      assert.notEqual(await rows.nth(1).evaluate((el) => getComputedStyle(el).backgroundColor), transparent, "the selected row stays lit");
      // The focus (and its ring) went on with the selection, off the
      // clicked row.
      const ring = (row) => row.evaluate((el) => el.matches(":focus-visible"));
      await until("the ring on the selected row", () => ring(rows.nth(1)));
      assert.equal(await ring(rows.nth(0)), false, "the clicked row has none");
      assert.notEqual(await rows.nth(1).evaluate((el) => getComputedStyle(el).boxShadow), "none");
      await screenshot(page, `keyboard-mode-${theme}`);
      await page.mouse.move(box.x + 60, box.y + 30);
      await until("the hover back", async () => (await background()) !== transparent);

      // Delete the selected row: in the same frame it is gone and the next
      // row is selected; its copy fades where it stood.
      const leaving = await rows.nth(1).getAttribute("data-thread-id");
      const next = await rows.nth(2).getAttribute("data-thread-id");
      const nextTop = (await rows.nth(2).boundingBox()).y;
      // The frame is read as the copy appears, not when the test gets to
      // it: on a busy machine the 200 ms fade can be over by then.
      await page.evaluate(() => {
        window.leavingFrame = new Promise((resolve) => {
          const read = () => {
            for (const a of document.getAnimations()) {
              a.pause();
              a.currentTime = 100;
            }
            const ghost = document.querySelector("[data-row-leaving]");
            return {
              ghosts: document.querySelectorAll("[data-row-leaving]").length,
              opacity: ghost && Number(getComputedStyle(ghost).opacity),
              selected: document.querySelector('[role="option"][aria-selected="true"]')?.getAttribute("data-thread-id"),
            };
          };
          const watch = new MutationObserver(() => {
            if (!document.querySelector("[data-row-leaving]")) return;
            watch.disconnect();
            resolve(read());
          });
          watch.observe(document.body, { childList: true, subtree: true });
          setTimeout(() => {
            watch.disconnect();
            resolve(read());
          }, 10_000);
        });
      });
      await page.keyboard.press("Delete");
      const frame = await page.evaluate(() => window.leavingFrame);
      assert.equal(frame.ghosts, 1);
      assert.ok(frame.opacity > 0 && frame.opacity < 1, `the copy is mid-fade (${frame.opacity})`);
      assert.equal(frame.selected, next);
      assert.equal(await page.locator(`[data-thread-id="${leaving}"]`).count(), 0);
      const midTop = (await page.locator(`[role="option"][data-thread-id="${next}"]`).boundingBox()).y;
      assert.ok(midTop < nextTop && midTop > nextTop - 105, `the next row is on its way up (${nextTop} → ${midTop})`);
      await screenshot(page, `leaving-${theme}`);
      assert.match(readFileSync(host.logFile, "utf8"), new RegExp(`list shows ids=\\[[^\\]]*~${leaving.slice(0, 10)}`));

      await page.evaluate(() => document.getAnimations().forEach((a) => a.play()));
      await until("the copy gone", async () => (await page.locator("[data-row-leaving]").count()) === 0);
      // The focused row left: the ring is on the row selected after it.
      await until("the ring on the next row", () => ring(page.locator(`[role="option"][data-thread-id="${next}"]`)));
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  }
});

describe("inbox zero", { skip: skip || false }, () => {
  let session, host, browser;
  before(async () => {
    session = await startSeeded(["--messages", "12"]);
    ({ host, browser } = session);
  });
  after(async () => {
    await session?.close();
  });

  it("emptying All Inboxes shows a one-liner, kept when the user comes back; other empty lists say so", async () => {
    const sentences = [...readFileSync(new URL("../src/features/thread-list/inbox-zero.ts", import.meta.url), "utf8").matchAll(/^ {2}"(.+)",$/gm)].map(
      (m) => m[1],
    );
    assert.equal(sentences.length, 24);
    const page = await openPage(browser, host, { path: "#/inbox" });
    const rows = listRows(page);
    await rows.first().waitFor();
    // Through the row menu, which needs no open conversation or focus.
    for (let i = 0; i < 100 && (await rows.count()) > 0; i++) {
      const id = await rows.first().getAttribute("data-thread-id");
      await rows.first().click({ button: "right" });
      await page.getByRole("menuitem", { name: "Delete", exact: true }).click();
      await until("the row gone", async () => (await page.locator(`[role="option"][data-thread-id="${id}"]`).count()) === 0);
    }
    const sentence = page.locator("p").filter({ hasText: new RegExp(`^(${sentences.map((t) => t.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("|")})$`) });
    await sentence.first().waitFor();
    const said = await sentence.first().innerText();
    await screenshot(page, "inbox-zero-light");

    // Another list and back, in the page: the same sentence.
    await page.evaluate(() => (location.hash = "#/snoozed"));
    await page.getByText("No snoozed conversations").waitFor();
    await page.evaluate(() => (location.hash = "#/inbox?unread=true"));
    await page.getByText("No unread conversations").waitFor();
    await page.evaluate(() => (location.hash = "#/inbox"));
    await sentence.first().waitFor();
    assert.equal(await sentence.first().innerText(), said);
    // The harness's theme script also runs in the opened messages' sandboxed
    // frames, where storage is refused; that is the harness, not the page.
    assert.deepEqual(
      page.problems.filter((p) => !p.includes("lacks the 'allow-same-origin' flag")),
      [],
    );
    await page.context().close();
  });
});
