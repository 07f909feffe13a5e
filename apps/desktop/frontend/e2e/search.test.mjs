// Search on a seeded profile: local results at once, each account's server
// results merged by time as they come, a server that never answers shown as
// "Couldn't search <address>" after 15 seconds while the others merge, and
// Retry. The servers' answers are scripted at the page's bridge: the page's
// own behaviour is under test, the program's search streams have tests of
// their own.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { axeScan, missing, openPage, screenshot, startSeeded, until } from "./harness.mjs";

const skip = missing();

function remoteRow(account, id, date, subject) {
  return {
    id,
    account_id: account.id,
    provider_id: `${id}-thread`,
    subject,
    snippet: `${subject}: the older copy on the server`,
    participants: "Ann Lee",
    last_message_at: date,
    message_count: 1,
    unread: false,
    has_attachments: false,
    has_draft: false,
    account_email: account.email,
    account_color: account.color ?? "#888",
    remote: true,
    local_thread_id: "",
    envelope: {
      from: [{ name: "Ann Lee", email: "ann@example.com" }],
      to: [],
      cc: [],
      subject,
      date,
      snippet: "",
      unread: false,
      has_attachments: false,
    },
  };
}

describe("search", { skip: skip || false }, () => {
  let session, host, browser, accounts;
  before(async () => {
    const now = new Date().toISOString().replace(/\.\d+Z$/, "Z");
    session = await startSeeded(["--messages", "4200", "--now", now]);
    ({ host, browser } = session);
    accounts = session.summary.accounts;
  });
  after(async () => {
    await session?.close();
  });

  // Server answers: account A answers with two rows, account B is silent
  // until `answerB` is set, every other account's copy is complete.
  async function scriptServers(page) {
    const [a, b] = accounts;
    const state = { answerB: null, pages: [], ended: [], held: [] };
    await page.route("**/api/call", async (route) => {
      const { method, args } = route.request().postDataJSON();
      if (method === "RemoteSearch.Cutoff") {
        const id = args[0].account_id;
        const cutoff =
          id === a.id
            ? { state: "unknown", since: "" }
            : id === b.id
              ? { state: "since", since: "2021-01-01T00:00:00Z" }
              : { state: "whole", since: "" };
        return route.fulfill({ json: cutoff });
      }
      if (method === "RemoteSearch.Page") {
        const id = args[0].account_id;
        state.pages.push(id);
        if (id === a.id) {
          return route.fulfill({
            json: {
              rows: [
                remoteRow(a, "r_a_new", "2022-06-01T09:00:00Z", "Agenda from the archive"),
                remoteRow(a, "r_a_old", "2016-03-01T09:00:00Z", "Agenda from long ago"),
              ],
              done: true,
              capped_at: "",
            },
          });
        }
        if (id === b.id) {
          // Silent: the program gives such a call up after 12 seconds.
          if (!state.answerB) return void state.held.push(route);
          return route.fulfill({ json: state.answerB });
        }
        return route.fulfill({ json: { rows: [], done: true, capped_at: "" } });
      }
      if (method === "RemoteSearch.EndSearch") {
        state.ended.push(args[0]);
        return route.fulfill({ body: "" });
      }
      return route.continue();
    });
    return state;
  }

  const rowKeys = async (page) => {
    // The count can show a moment before the list's first paint.
    await page.locator('[role="listbox"][aria-label="Search results"]').waitFor();
    return page.evaluate(async () => {
      const box = document.querySelector('[role="listbox"][aria-label="Search results"]');
      const scroller = box.parentElement;
      const keys = [];
      for (let top = 0; top <= scroller.scrollHeight; top += scroller.clientHeight / 2) {
        scroller.scrollTop = top;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        for (const el of box.querySelectorAll("[data-row-key]")) {
          const k = el.getAttribute("data-row-key");
          if (!keys.includes(k)) keys.push(k);
        }
      }
      return keys;
    });
  };

  it("merges one server while another is silent, gives that one up after 15 s, and retries it", async () => {
    const page = await openPage(browser, host, { path: "#/inbox" });
    await page.clock.install();
    const servers = await scriptServers(page);
    await page.reload();
    const box = page.getByRole("textbox", { name: "Search conversations" });
    await box.fill("agenda");
    await box.press("Enter");
    const header = page.locator("header").first();

    // The local rows and A's row newer than B's cutoff show; the count
    // carries a "+" while B is out.
    const local = await host.call("DesktopSearch.LocalCount", {
      query: "agenda",
      folder_id: "",
      all_inboxes: false,
      unread_only: false,
      field: "",
      person: "",
    });
    await header.getByText(`${(local + 2).toLocaleString("en-US")}+ results`).waitFor();
    let keys = await rowKeys(page);
    assert.equal(keys.length, local + 1);
    assert.ok(!keys.includes("r_a_old"), "the row older than B's line waits");
    assert.equal(keys.at(-1), "r_a_new", "A's row sits by its time, under the newer local rows");
    assert.equal(await page.getByText(/Couldn't search/).count(), 0);

    await page.clock.runFor(15_000);
    const note = page.getByText(`Couldn't search ${accounts[1].email}`);
    await note.waitFor();
    await page.getByText("No more results").waitFor();
    keys = await rowKeys(page);
    assert.deepEqual(keys.slice(-2), ["r_a_new", "r_a_old"]);
    assert.deepEqual(await axeScan(page), []);
    await screenshot(page, "silent-server-light");

    // Retry: B answers now; its row, though newer than A's old one, lands
    // under the rows already shown.
    servers.answerB = {
      rows: [remoteRow(accounts[1], "r_b", "2019-05-01T09:00:00Z", "Agenda kept on the server")],
      done: true,
      capped_at: "",
    };
    for (const held of servers.held) await held.fulfill({ status: 500, json: { error: "remote_unavailable" } });
    await page.getByRole("button", { name: "Retry" }).click();
    await note.waitFor({ state: "detached" });
    await header.getByText(`${(local + 3).toLocaleString("en-US")} results`).waitFor();
    keys = await rowKeys(page);
    assert.deepEqual(keys.slice(-3), ["r_a_new", "r_a_old", "r_b"]);

    // Clearing the search ends the session on the program's side.
    await page.getByRole("button", { name: "Clear search" }).click();
    await page.getByRole("listbox", { name: "Conversations" }).waitFor();
    await until("the session's end", () => servers.ended.length > 0, 10_000);
    assert.equal(servers.ended.length, 1);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  it("opens a server row as its envelope until it is taken local; a failing row offers Retry, a gone one leaves", async () => {
    const request = { folder_id: "", all_inboxes: false, unread_only: false, field: "", person: "" };
    const [first, second] = await host.call("DesktopSearch.Local", { ...request, query: "agenda", limit: 2, after: "" });
    const page = await openPage(browser, host, { path: "#/inbox" });
    const servers = await scriptServers(page);
    servers.answerB = {
      rows: [remoteRow(accounts[1], "r_b", "2019-05-01T09:00:00Z", "Agenda kept on the server")],
      done: true,
      capped_at: "",
    };
    // Take-locals wait here until the test answers them.
    const takes = [];
    await page.route("**/api/call", (route) => {
      const { method, args } = route.request().postDataJSON();
      if (method !== "RemoteSearch.TakeLocal") return route.fallback();
      takes.push({ thread: args[0].provider_thread_id, route });
    });
    const take = async (n, thread) => {
      await until(`take-local call ${n}`, () => takes.length >= n, 10_000);
      assert.equal(takes.length, n, `take-local calls after opening ${thread}`);
      assert.equal(takes[n - 1].thread, thread);
      return takes[n - 1].route;
    };
    const failWith = (route, code) => route.fulfill({ status: 500, json: { error: code } });
    const row = (key) => page.locator(`[data-row-key="${key}"]`);
    const pane = page.locator('section[aria-label="Conversation"]');
    const threadInUrl = (id) => page.waitForURL((url) => url.hash.split("?")[0] === `#/inbox/${id}`);

    // Nothing local matches: the three server rows alone, newest first.
    const box = page.getByRole("textbox", { name: "Search conversations" });
    await box.fill("zqxjvw");
    await box.press("Enter");
    await page.getByText("No more results").waitFor();
    assert.deepEqual(await rowKeys(page), ["r_a_new", "r_b", "r_a_old"]);

    // The envelope and the placeholder while the thread comes, then the
    // local thread in its place.
    await row("r_a_new").click();
    const taking = await take(1, "r_a_new-thread");
    await pane.getByRole("heading", { name: "Agenda from the archive" }).waitFor();
    await pane.getByText("Ann Lee").first().waitFor();
    await pane.getByRole("status", { name: "Loading conversation" }).waitFor();
    assert.deepEqual(await axeScan(page), []);
    await taking.fulfill({ json: { thread_id: first.id } });
    await threadInUrl(first.id);
    await page.locator(`section[aria-label="Conversation"][data-thread-id="${first.id}"]:not([data-server-row])`).waitFor();
    assert.equal(await row("r_a_new").getAttribute("aria-selected"), "true");

    // A failure other than gone: the row stays, its pane offers Retry.
    await row("r_b").click();
    await failWith(await take(2, "r_b-thread"), "remote_unavailable");
    await pane.getByText("Couldn't load this message").waitFor();
    await pane.getByRole("heading", { name: "Agenda kept on the server" }).waitFor();
    await screenshot(page, "server-row-unavailable");
    await pane.getByRole("button", { name: "Retry" }).click();
    await pane.getByRole("status", { name: "Loading conversation" }).waitFor();
    await (await take(3, "r_b-thread")).fulfill({ json: { thread_id: second.id } });
    await threadInUrl(second.id);

    // Gone: the row leaves as after a removal, with the toast.
    await row("r_a_old").click();
    await failWith(await take(4, "r_a_old-thread"), "remote_gone");
    await page.getByText("This conversation is no longer on the server").waitFor();
    await row("r_a_old").waitFor({ state: "detached" });
    await threadInUrl(second.id);
    assert.equal(takes.length, 4);
    assert.deepEqual(
      page.problems.filter((p) => !/sandboxed and lacks the 'allow-same-origin'/.test(p)),
      [],
    );
    await page.context().close();
  });

  it("searches From for a quoted person and the rest as the query", async () => {
    const page = await openPage(browser, host, { path: "#/inbox", theme: "dark", width: 1440, height: 900 });
    const box = page.getByRole("textbox", { name: "Search conversations" });
    await box.fill('from:"Alex Morgan" agenda');
    await box.press("Enter");
    await page.waitForURL(/field=from/);
    const params = new URLSearchParams(new URL(page.url()).hash.split("?")[1]);
    assert.equal(params.get("q"), "agenda");
    assert.equal(params.get("person"), "Alex Morgan");
    assert.equal(await page.getByRole("textbox", { name: "From person" }).inputValue(), "Alex Morgan");
    assert.equal(await box.inputValue(), "agenda");
    await page
      .locator('[role="listbox"][aria-label="Search results"] [role="option"]')
      .first()
      .or(page.getByText("No results", { exact: true }))
      .waitFor();
    // The options panel while the box is focused.
    await box.focus();
    await page.getByRole("group", { name: "Search options" }).waitFor();
    assert.deepEqual(await axeScan(page), []);
    await screenshot(page, "person-dark");

    // "to:" alone is an ordinary query.
    await page.getByRole("button", { name: "Clear search" }).click();
    await box.fill("to:");
    await box.press("Enter");
    await page.waitForURL(/q=to/);
    assert.doesNotMatch(page.url(), /field=/);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  it("counts a broad search with thousands separators, with a + while a server still searches", async () => {
    const page = await openPage(browser, host, { path: "#/inbox" });
    // One account has older mail only its server can search; its answer
    // waits until the count has been read.
    const [a] = accounts;
    const held = [];
    await page.route("**/api/call", async (route) => {
      const { method, args } = route.request().postDataJSON();
      if (method === "RemoteSearch.Cutoff" && args[0].account_id === a.id) {
        return route.fulfill({ json: { state: "unknown", since: "" } });
      }
      if (method === "RemoteSearch.Page" && args[0].account_id === a.id) return void held.push(route);
      return route.continue();
    });
    const box = page.getByRole("textbox", { name: "Search conversations" });
    await box.fill("Alex");
    await box.press("Enter");
    const searching = await page.getByText(/^\d{1,3}(,\d{3})+\+ results$/).textContent({ timeout: 20_000 });
    assert.match(searching, /^\d,\d{3}\+ results$/);
    await until("the held server search", () => held.length > 0, 10_000);
    for (const route of held.splice(0)) await route.fulfill({ json: { rows: [], done: true, capped_at: "" } });
    const done = await page.getByText(/^\d{1,3}(,\d{3})+ results$/).textContent({ timeout: 20_000 });
    assert.equal(done, searching.replace("+", ""));
    await page.context().close();
  });
});
