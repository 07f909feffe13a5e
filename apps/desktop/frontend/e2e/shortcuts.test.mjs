// Every binding of the shortcut table, once where it acts and once under a
// condition that stops it (a text field in focus, a dialog, the composer
// open, a search active), on a seeded profile. Calls that would change mail
// are answered by the test, so every case starts from the same mailbox.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { axeScan, missing, openPage, screenshot, startSeeded, until } from "./harness.mjs";

const skip = missing();

// Mutations answered here instead of by the program. Opening a conversation
// marks it read for real: the page shows it read at once, and an answer the
// program never applied would turn it unread again at the list's next settle,
// so what N finds next would depend on when that settle came.
const answered = new Set([
  "Actions.Archive",
  "Actions.Trash",
  "Actions.MarkUnread",
  "Actions.MarkAllRead",
  "Actions.Snooze",
  "Actions.Undo",
  "Compose.StartReply",
  "Compose.StartForward",
  "Compose.StartDraft",
  "Network.RefreshAll",
  "Print.Document",
]);

describe("keyboard shortcuts", { skip: skip || false }, () => {
  let session, host, browser, page;
  let calls = [];
  let rows = []; // All Inboxes, top first
  let nextUnread; // where N should go, read by its case

  before(async () => {
    session = await startSeeded(["--messages", "300", "--now", "2026-12-01T10:00:00Z"], { rows: 50 });
    ({ host, browser, rows } = session);
    page = await openPage(browser, host, { path: "#/inbox" });
    await page.route("**/api/call", (route) => {
      const body = route.request().postDataJSON();
      calls.push(body.method);
      if (!answered.has(body.method)) return route.continue();
      const json = body.method === "Actions.Undo" ? true : body.method.startsWith("Compose.") || body.method.startsWith("Print.") ? null : "tok";
      return route.fulfill({ json });
    });
    await page.locator('[role="option"]').first().waitFor();
  });
  after(async () => {
    await session?.close();
  });

  const second = () => rows[1].id;
  const route = () => page.evaluate(() => location.hash);
  const open = async (hash) => {
    await page.keyboard.press("Escape");
    await page.evaluate((h) => {
      location.hash = h;
    }, hash);
    const dialog = /compose=|settings=/.test(hash);
    await until(
      `route ${hash}`,
      async () => (await route()).split("?")[0] === hash.split("?")[0] && (await page.getByRole("dialog").count()) > 0 === dialog,
    );
    await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
  };
  const openThread = async (extra = "") => {
    await open(`#/inbox/${second()}${extra}`);
    await page.locator('[role="toolbar"][aria-label="Conversation actions"]').waitFor();
  };
  const searchBox = () => page.locator('input[aria-label="Search conversations"]');
  const focusSearch = async () => {
    await searchBox().fill("");
  };
  const openSheet = async () => {
    await page.keyboard.press("Shift+?");
    await page.getByRole("dialog", { name: "Keyboard shortcuts" }).waitFor();
  };
  const called = (method) => async () => calls.includes(method);
  const routeIs = (want) => async () => (await route()).includes(want());
  const dialogNamed = (name) => async () => (await page.getByRole("dialog", { name }).count()) > 0;
  const searchFocused = async () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") === "Search conversations");

  // key, what to set up, what shows it acted, and a setup under which it
  // must not act.
  const table = [
    { key: "j", setup: openThread, acted: routeIs(() => rows[2].id), refuse: focusSearch },
    { key: "ArrowDown", setup: openThread, acted: routeIs(() => rows[2].id), refuse: openSheet },
    { key: "k", setup: openThread, acted: routeIs(() => rows[0].id), refuse: openSheet },
    { key: "ArrowUp", setup: openThread, acted: routeIs(() => rows[0].id), refuse: focusSearch },
    {
      key: "n",
      // The next row below the open one that the list shows unread, read
      // before the key: earlier cases have opened (and so read) some of the
      // rows below it.
      setup: async () => {
        await openThread();
        nextUnread = await page.evaluate((open) => {
          const shown = [...document.querySelectorAll("[data-index]")]
            .sort((a, b) => a.dataset.index - b.dataset.index)
            .map((el) => ({ id: el.querySelector("[data-thread-id]")?.dataset.threadId, unread: el.querySelector('[aria-label="Unread"]') !== null }));
          return shown.slice(shown.findIndex((r) => r.id === open) + 1).find((r) => r.unread)?.id;
        }, second());
        assert.ok(nextUnread, "an unread row shown below the open one");
      },
      acted: async () => (await route()).includes(nextUnread),
      refuse: focusSearch,
    },
    { key: "Shift+N", setup: openThread, acted: async () => !(await route()).includes(second()), refuse: openSheet },
    { key: "e", setup: openThread, acted: called("Actions.Archive"), refuse: focusSearch },
    { key: "Backspace", setup: openThread, acted: called("Actions.Trash"), refuse: openSheet },
    { key: "Delete", setup: openThread, acted: called("Actions.Trash"), refuse: focusSearch },
    { key: "r", setup: openThread, acted: called("Compose.StartReply"), refuse: () => openThread("?compose=%22d_x%22") },
    { key: "a", setup: openThread, acted: called("Compose.StartReply"), refuse: focusSearch },
    { key: "f", setup: openThread, acted: called("Compose.StartForward"), refuse: openSheet },
    { key: "u", setup: openThread, acted: called("Actions.MarkUnread"), refuse: focusSearch },
    { key: "b", setup: openThread, acted: async () => (await page.getByRole("menu").count()) > 0, refuse: focusSearch },
    { key: "/", setup: () => open("#/inbox"), acted: searchFocused, refuse: openSheet },
    {
      key: "Shift+?",
      setup: () => open("#/inbox"),
      acted: dialogNamed("Keyboard shortcuts"),
      refuse: () => open("#/inbox?settings=%22general%22"),
    },
    {
      key: "Control+r",
      setup: async () => {
        await openThread();
        await focusSearch();
      },
      acted: called("Compose.StartReply"),
      refuse: () => openThread("?compose=%22d_x%22"),
    },
    { key: "Control+Shift+R", setup: openThread, acted: called("Compose.StartReply"), refuse: () => openThread("?compose=%22d_x%22") },
    { key: "Control+Shift+N", setup: () => open("#/outbox"), acted: called("Network.RefreshAll") },
    { key: "Control+n", setup: openThread, acted: called("Compose.StartDraft") },
    { key: "Control+Alt+t", setup: () => open("#/inbox"), acted: called("Actions.MarkAllRead"), refuse: () => open("#/snoozed") },
    { key: "Control+Shift+A", setup: () => open("#/inbox"), acted: called("Actions.MarkAllRead"), refuse: () => open("#/inbox?q=%22invoice%22") },
    { key: "Control+Alt+f", setup: () => open("#/inbox"), acted: searchFocused, refuse: () => open("#/outbox") },
    {
      key: "Control+k",
      setup: async () => {
        await open("#/inbox");
        await focusSearch();
      },
      acted: dialogNamed("Command Palette"),
      refuse: () => open("#/inbox?compose=%22d_x%22"),
    },
    {
      key: "Control+,",
      setup: () => open("#/inbox"),
      acted: async () => /settings=(%22)?general/.test(await route()),
      refuse: () => open("#/inbox?compose=%22d_x%22"),
    },
    { key: "Control+p", setup: openThread, acted: called("Print.Document"), refuse: () => openThread("?compose=%22d_x%22") },
    {
      key: "Control+f",
      setup: openThread,
      acted: async () => (await page.locator("[data-find-bar]").count()) > 0,
      refuse: async () => {
        await openThread();
        await openSheet();
      },
    },
    {
      key: "Control+b",
      setup: () => open("#/inbox"),
      acted: async () => (await page.getByTestId("sidebar-column").getAttribute("data-state")) === "closed",
      refuse: focusSearch,
      after: async () => {
        if ((await page.getByTestId("sidebar-column").getAttribute("data-state")) === "closed") {
          await page.keyboard.press("Escape");
          await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
          await page.keyboard.press("Control+b");
        }
      },
    },
  ];

  for (const row of table) {
    it(`${row.key} acts`, async () => {
      await row.setup();
      calls = [];
      await page.keyboard.press(row.key);
      await until(`${row.key} to act`, row.acted);
      await row.after?.();
    });
    if (!row.refuse) continue;
    it(`${row.key} does nothing when refused`, async () => {
      await openThread();
      await row.refuse();
      const before = await route();
      calls = [];
      await page.keyboard.press(row.key);
      // Let whatever the key would start reach the program or the route.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 150))));
      assert.equal(await row.acted(), false, `${row.key} acted under its refusing condition`);
      // (Opening a thread marks it read on its own.)
      assert.ok(!calls.some((m) => answered.has(m) && m !== "Actions.MarkRead"), `${row.key} called ${calls.join(", ")}`);
      if (row.key === "j" || row.key === "a") assert.equal(await searchBox().inputValue(), row.key, "the letter is typed into the box");
      assert.equal(await route(), before);
      await row.after?.();
    });
  }

  it("Ctrl+B works inside a dialog, but not in a text field there", async () => {
    const state = () => page.getByTestId("sidebar-column").getAttribute("data-state");
    const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 150))));
    await open("#/inbox");
    await openSheet();
    assert.equal(await state(), "open");
    assert.ok(await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]')), "the focus is in the sheet");
    await page.keyboard.press("Control+b");
    await until("the sidebar to close from the sheet", async () => (await state()) === "closed");
    await page.keyboard.press("Control+b");
    await until("the sidebar to open again", async () => (await state()) === "open");
    await page.keyboard.press("Escape");

    // The palette's input is a text field inside a dialog: it keeps the key.
    await page.keyboard.press("Control+k");
    await page.getByRole("dialog", { name: "Command Palette" }).waitFor();
    await page.keyboard.press("Control+b");
    await settle();
    assert.equal(await state(), "open");
    await page.keyboard.press("Escape");
  });

  it("Ctrl+Z and Ctrl+Shift+Z undo and redo, except in a text field or a dialog", async () => {
    await openThread();
    calls = [];
    await page.keyboard.press("e");
    await until("the archive", called("Actions.Archive"));
    const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 150))));

    await focusSearch();
    await page.keyboard.press("Control+z");
    await settle();
    assert.ok(!calls.includes("Actions.Undo"), "undo from the search box");
    await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
    await page.keyboard.press("Control+z");
    await until("the undo", called("Actions.Undo"));

    calls = [];
    await openSheet();
    await page.keyboard.press("Control+Shift+Z");
    await settle();
    assert.ok(!calls.includes("Actions.Archive"), "redo inside a dialog");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await page.keyboard.press("Control+Shift+Z");
    await until("the redo", called("Actions.Archive"));
    // The redone archive can be undone once the program has answered it:
    // its toast offers Undo from then on.
    await page.getByTestId("toast").getByRole("button", { name: /^Undo/ }).waitFor();
    calls = [];
    await page.keyboard.press("Control+z");
    // The next case steps through the list from this row: it must be back.
    await until("the last undo", called("Actions.Undo"));
    await page.locator(`[role="option"][data-thread-id="${second()}"]`).waitFor();
  });

  it("stray letters do nothing, and J inside a message body moves to the next conversation", async () => {
    await openThread();
    await page.locator(`[role="option"][data-thread-id="${second()}"][aria-selected="true"]`).waitFor();
    await page.keyboard.press("x");
    assert.ok((await route()).includes(second()));
    const frame = page.locator("iframe[data-message-frame]").first();
    if ((await frame.count()) > 0) {
      const f = await (await frame.elementHandle()).contentFrame();
      await f.waitForSelector("#varlo-message-root");
      await f.locator("#varlo-message-root").click();
      // A frame that has just painted may not forward keys yet; one more J
      // then moves one row further, which still shows the key got through.
      const movedOn = async () => {
        const r = await route();
        return r.includes(rows[2].id) || (rows[3] !== undefined && r.includes(rows[3].id));
      };
      await f.locator("body").press("j");
      if (!(await until("J in a frame", movedOn, 3_000).catch(() => false))) {
        await f.locator("body").press("j");
        await until("J in a frame", movedOn);
      }
    }
  });

  it("Ctrl+[ and Ctrl+] go back and forward", async () => {
    await open("#/inbox");
    await openThread();
    await page.keyboard.press("Control+[");
    await until("back", async () => (await route()) === "#/inbox");
    await page.keyboard.press("Control+]");
    await until("forward", routeIs(second));
  });

  it("the sheet lists the four sections and passes the accessibility scan", async () => {
    for (const theme of ["light", "dark"]) {
      const p = await openPage(browser, host, { path: "#/inbox", theme });
      await p.locator('[role="option"]').first().waitFor();
      await p.keyboard.press("Shift+?");
      const sheet = p.getByRole("dialog", { name: "Keyboard shortcuts" });
      await sheet.waitFor();
      for (const section of ["Navigate", "Message", "Composer", "Mail"]) await sheet.getByRole("heading", { name: section }).waitFor();
      assert.deepEqual(await axeScan(p), []);
      await screenshot(p, `sheet-${theme}`);
      assert.deepEqual(p.problems, []);
      await p.context().close();
    }
  });
});
