// The command palette on a seeded profile: its entries in three states of
// the window, the move and snooze pages, Backspace back to the root, the
// search entry; the snooze menu and the custom snooze dialog; accessibility
// and screenshots in both themes.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { axeScan, missing, openPage, screenshot, startSeeded, until } from "./harness.mjs";

const skip = missing();

// The harness's theme script cannot read storage inside a sandboxed message
// frame; that is not a problem of the page.
const realProblems = (page) => page.problems.filter((p) => !/sandboxed and lacks the 'allow-same-origin'/.test(p));

describe("command palette", { skip: skip || false }, () => {
  let session, host, browser;
  let calls = [];
  let rows = [];

  before(async () => {
    session = await startSeeded(["--messages", "300", "--now", "2026-12-01T10:00:00Z"], { rows: 50 });
    ({ host, browser, rows } = session);
  });
  after(async () => {
    for (const page of Object.values(pages)) assert.deepEqual(realProblems(page), []);
    await session?.close();
  });

  // One page per theme, opened once: the first load is the slow part.
  const pages = {};
  const pageAt = async (path, theme = "light") => {
    let page = pages[theme];
    if (page) {
      await page.keyboard.press("Escape");
      await page.evaluate((h) => (location.hash = h), path);
      await until(`route ${path}`, async () => (await page.evaluate(() => location.hash)).split("?")[0] === path.split("?")[0]);
      await page.locator('[role="option"]').first().waitFor();
      return page;
    }
    page = pages[theme] = await openPage(browser, host, { path, theme });
    await page.route("**/api/call", (route) => {
      const body = route.request().postDataJSON();
      calls.push(body);
      if (/^Actions\.(Snooze|Move|Archive|Trash|MarkRead|MarkUnread)$/.test(body.method)) return route.fulfill({ json: "tok" });
      return route.continue();
    });
    await page.locator('[role="option"]').first().waitFor();
    return page;
  };
  const palette = (page) => page.getByRole("dialog", { name: "Command Palette" });
  const openPalette = async (page) => {
    await page.keyboard.press("Control+k");
    await palette(page).waitFor();
    return palette(page);
  };
  // Every entry's text in order: the list draws only what is in view, so it
  // is read while scrolling through it.
  const items = (page) =>
    page.evaluate(async () => {
      const list = document.querySelector('[role="dialog"] [role="listbox"]');
      const scroller = list?.parentElement;
      if (!list || !scroller) return [];
      const seen = new Map();
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      for (let top = 0; ; top += scroller.clientHeight) {
        scroller.scrollTop = top;
        await frame();
        for (const o of list.querySelectorAll('[role="option"]')) seen.set(Number(o.id.split("-option-")[1]), o.innerText);
        if (top + scroller.clientHeight >= scroller.scrollHeight) break;
      }
      scroller.scrollTop = 0;
      return [...seen.entries()].sort((a, b) => a[0] - b[0]).map(([, t]) => t);
    });
  const labels = async (page) => (await items(page)).map((t) => t.split("\n")[0]);

  it("lists what applies in three states of the window", async () => {
    const unread = rows.find((r) => r.unread);
    const read = rows.find((r) => !r.unread);

    // A list with nothing open.
    const page = await pageAt("#/inbox");
    await openPalette(page);
    let l = await labels(page);
    assert.equal(l[0], "Search");
    assert.ok(!l.includes("Reply"));
    for (const want of ["New message", "Refresh all accounts", "Next message", "Show unread only", "All Inboxes", "Keyboard shortcuts", "Settings", "Settings: Update", "Quit Varlo"]) {
      assert.ok(l.includes(want), `${want} in ${l.slice(0, 30)}`);
    }
    assert.ok(l.some((x) => x.startsWith("Open folder ")));
    assert.ok(l.includes("Mark all as read in All Inboxes"));
    assert.deepEqual((await items(page)).find((t) => t.startsWith("New message"))?.split("\n"), ["New message", "Ctrl+N"]);
    await page.keyboard.press("Escape");

    // An unread thread open: the thread's commands first, "Mark read".
    await page.evaluate((id) => (location.hash = `#/inbox/${id}`), unread.id);
    await page.locator('[role="toolbar"][aria-label="Conversation actions"]').waitFor();
    await openPalette(page);
    l = await labels(page);
    assert.deepEqual(l.slice(0, 6), ["Reply", "Reply all", "Forward", "Archive", "Delete", "Move to..."]);
    assert.ok(l.includes("Mark read") || l.includes("Mark unread"));
    await page.keyboard.press("Escape");

    // A search: no "Mark all as read", no unread filter.
    await page.evaluate((id) => (location.hash = `#/inbox/${id}?q=%22a%22`), read.id);
    await page.locator('[role="toolbar"][aria-label="Conversation actions"]').waitFor();
    await openPalette(page);
    l = await labels(page);
    assert.ok(l.includes("Mark unread"));
    assert.ok(!l.some((x) => x.startsWith("Mark all as read")));
    assert.ok(!l.includes("Show unread only"));
  });

  it("filters by words, commands above folders, the search entry last, and searches", async () => {
    const page = await pageAt("#/inbox");
    await openPalette(page);
    await page.keyboard.type("inbox");
    const l = await labels(page);
    // Commands rank above folders that match as well.
    const firstFolder = l.findIndex((x) => x.startsWith("Open folder "));
    assert.ok(firstFolder > l.indexOf("All Inboxes") && l.indexOf("All Inboxes") >= 0, l.join(" | "));
    assert.equal(l.at(-1), "Search mail for “inbox”");
    await page.keyboard.type(" qqqzz");
    assert.deepEqual(await labels(page), ["Search mail for “inbox qqqzz”"]);
    await page.keyboard.press("Enter");
    await palette(page).waitFor({ state: "detached" });
    await until("the search", async () => decodeURIComponent((await page.evaluate(() => location.hash)).replace(/\+/g, " ")).includes("inbox qqqzz"));
  });

  it("searches by the search box's rules: a typed prefix sets the field and the person", async () => {
    const page = await pageAt("#/inbox");
    const routeSearch = async () => {
      const [path, query = ""] = (await page.evaluate(() => location.hash)).slice(1).split("?");
      const out = { path };
      // The router writes plain words bare and anything else as JSON.
      for (const [k, v] of new URLSearchParams(query)) {
        try {
          out[k] = JSON.parse(v);
        } catch {
          out[k] = v;
        }
      }
      return out;
    };
    const cases = [
      ["#/inbox", 'from:"Bea Lane" report', { path: "/inbox", q: "report", field: "from", person: "Bea Lane" }],
      ["#/inbox", "subject: launch plan", { path: "/inbox", q: "launch plan", field: "subject" }],
      ["#/inbox", "from:bea", { path: "/inbox", field: "from", person: "bea" }],
      // No search box in the outbox: the search opens in All Inboxes.
      ["#/outbox", "to: ann budget", { path: "/inbox", q: "budget", field: "to", person: "ann" }],
    ];
    for (const [from, text, want] of cases) {
      await page.keyboard.press("Escape");
      await page.evaluate((h) => (location.hash = h), from);
      await until(`route ${from}`, async () => (await page.evaluate(() => location.hash)) === from);
      await openPalette(page);
      await page.keyboard.type(text);
      await page.getByRole("option", { name: `Search mail for “${text}”` }).click();
      await palette(page).waitFor({ state: "detached" });
      const same = async () => {
        try {
          assert.deepEqual(await routeSearch(), want);
          return true;
        } catch {
          return false;
        }
      };
      await until(`the search for ${text}`, same, 5000).catch(() => undefined);
      assert.deepEqual(await routeSearch(), want, text);
    }
    for (const theme of ["light", "dark"]) {
      const themed = await pageAt("#/inbox", theme);
      await openPalette(themed);
      await themed.keyboard.type('from:"Bea Lane" report');
      await screenshot(themed, `search-entry-${theme}`);
      await themed.getByRole("option", { name: /^Search mail for/ }).click();
      await themed.getByRole("textbox", { name: "From person" }).waitFor();
      await screenshot(themed, `search-from-person-${theme}`);
    }
  });

  it("opens the move and snooze pages; Backspace on an empty page goes back", async () => {
    const page = await pageAt(`#/inbox/${rows[0].id}`);
    await page.locator('[role="toolbar"][aria-label="Conversation actions"]').waitFor();
    const p = await openPalette(page);
    const input = p.getByRole("combobox");
    await page.keyboard.type("move");
    await page.keyboard.press("Enter");
    await until("the move page", async () => (await input.getAttribute("placeholder")) === "Move to folder...");
    assert.equal(await input.inputValue(), "");
    assert.ok(await input.evaluate((el) => el === document.activeElement));
    const targets = await labels(page);
    assert.ok(targets.length > 0 && !targets.includes("Reply"), targets.join(", "));
    await page.keyboard.type("ab");
    await page.keyboard.press("Backspace");
    assert.equal(await input.inputValue(), "a");
    assert.equal(await input.getAttribute("placeholder"), "Move to folder...");
    await page.keyboard.press("Backspace");
    await page.keyboard.press("Backspace");
    await until("the root page", async () => (await input.getAttribute("placeholder")) === "Type a command or folder...");

    // Snooze: the choices with their times, then Custom...
    await page.keyboard.type("snooze");
    await page.keyboard.press("Enter");
    await until("the snooze page", async () => (await input.getAttribute("placeholder")) === "Snooze until...");
    const snooze = await items(page);
    assert.equal(snooze.at(-1), "Custom...");
    assert.ok(snooze.some((t) => t.startsWith("Tomorrow morning\nTomorrow ")), snooze.join(" | "));
    // Found by its target text too.
    await page.keyboard.type("tomorrow");
    assert.ok((await labels(page)).includes("Tomorrow morning"));
    await page.keyboard.press("Enter");
    await palette(page).waitFor({ state: "detached" });
    const call = await until("the snooze call", async () => calls.find((c) => c.method === "Actions.Snooze"));
    assert.equal(call.args[0], rows[0].id);
    assert.match(call.args[1], /^\d{4}-\d\d-\d\dT\d\d:00:00\.000Z$/);
  });

  for (const theme of ["light", "dark"]) {
    it(`looks right in ${theme}: palette, snooze menu, custom snooze`, async () => {
      calls = [];
      const page = await pageAt(`#/inbox/${rows[1].id}`, theme);
      await page.locator('[role="toolbar"][aria-label="Conversation actions"]').waitFor();
      await openPalette(page);
      assert.deepEqual(await axeScan(page), []);
      await screenshot(page, `palette-${theme}`);
      await page.keyboard.press("Escape");

      await page.keyboard.press("b");
      const menu = page.getByRole("menu");
      await menu.waitFor();
      assert.deepEqual(await axeScan(page), []);
      await screenshot(page, `snooze-menu-${theme}`);
      await menu.getByRole("menuitem", { name: "Custom..." }).click();

      const dialog = page.getByRole("dialog", { name: "Snooze until..." });
      await dialog.waitFor();
      const time = dialog.getByLabel("Time");
      await time.fill("930p");
      const snoozeButton = dialog.getByRole("button", { name: "Snooze" });
      assert.equal(await snoozeButton.isEnabled(), true);
      await time.fill("13pm");
      assert.equal(await snoozeButton.isEnabled(), false);
      await time.fill("930p");
      await dialog.getByRole("button", { name: /^Date/ }).click();
      await page.getByRole("grid").waitFor();
      assert.deepEqual(await axeScan(page), []);
      await screenshot(page, `custom-snooze-${theme}`);
      await page.keyboard.press("ArrowRight");
      await page.keyboard.press("Enter");
      await page.getByRole("grid").waitFor({ state: "detached" });
      await snoozeButton.click();
      await dialog.waitFor({ state: "detached" });
      const call = await until("the snooze call", async () => calls.find((c) => c.method === "Actions.Snooze"));
      const wake = new Date(call.args[1]);
      assert.equal(wake.getHours(), 21);
      assert.equal(wake.getMinutes(), 30);
      assert.deepEqual(realProblems(page), []);
      });
  }
});
