// Actions on threads in the browser: the row leaves before the program has
// answered and stays away from a refetch that lands first, a failed archive
// brings it back, the toast's Undo, drops on sidebar folders, and the toast
// in both themes.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { axeScan, missing, openPage, screenshot, startSeeded, until } from "./harness.mjs";

const skip = missing();

// Holds or fails chosen bound calls on their way to the program.
async function interceptCalls(page) {
  const rules = new Map();
  await page.route("**/api/call", async (route) => {
    const method = route.request().postDataJSON()?.method;
    const rule = rules.get(method);
    if (!rule) return route.continue();
    rules.delete(method);
    if (rule.fail) return route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: rule.fail }) });
    rule.seen();
    await rule.hold;
    return route.continue();
  });
  return {
    // The next call of `method` waits until the returned release runs.
    hold(method) {
      let release, seen;
      const hold = new Promise((r) => (release = r));
      const reached = new Promise((r) => (seen = r));
      rules.set(method, { hold, seen });
      return { release, reached };
    },
    fail(method, text) {
      rules.set(method, { fail: text });
    },
  };
}

const listRows = (page) => page.locator('[role="listbox"][aria-label="Conversations"] [role="option"]');
const shownIds = (page) => listRows(page).evaluateAll((els) => els.map((e) => e.getAttribute("data-thread-id")));
const openId = (page) => decodeURIComponent(new URL(page.url()).hash.split("?")[0].split("/")[2] ?? "");
const toast = (page) => page.getByTestId("toast");

describe("actions", { skip: skip || false }, () => {
  let session, host, browser, page, calls;
  before(async () => {
    const now = new Date().toISOString().replace(/\.\d+Z$/, "Z");
    session = await startSeeded(["--messages", "300", "--now", now]);
    ({ host, browser } = session);
    page = await openPage(browser, host, { path: "#/inbox" });
    calls = await interceptCalls(page);
    await listRows(page).nth(3).waitFor();
  });
  after(async () => {
    await session?.close();
  });

  it("removes the open row at once, keeps it away from an early refetch, and undoes from the toast", async () => {
    const [first, second, third] = await shownIds(page);
    await listRows(page).nth(1).click();
    await until("the second row open", () => openId(page) === second);
    await page.getByRole("toolbar", { name: "Conversation actions" }).getByRole("button", { name: "Archive" }).waitFor();

    const archive = calls.hold("Actions.Archive");
    await page.getByRole("toolbar", { name: "Conversation actions" }).getByRole("button", { name: "Archive" }).click();
    await archive.reached;
    // Gone, and the row below it open, while the program has not answered.
    assert.deepEqual((await shownIds(page)).slice(0, 2), [first, third]);
    assert.equal(openId(page), third);

    // A sync's refetch lands while the archive still waits: the row stays away.
    const landed = () => (readFileSync(host.logFile, "utf8").match(/move-race: fetch #\d+ landed key=all/g) ?? []).length;
    const before = landed();
    await host.call("Network.RefreshAll");
    await until("a refetch of All Inboxes", () => landed() > before);
    assert.ok(!(await shownIds(page)).includes(second));

    archive.release();
    await toast(page).getByText("Archived").waitFor();
    // The program's list agrees once the edit is released.
    await until("the edit released", () => /edit #\d+ release deleted=true, 0 pending/.test(readFileSync(host.logFile, "utf8")));
    assert.ok(!(await shownIds(page)).includes(second));

    await toast(page).getByRole("button", { name: /Undo/ }).click();
    await toast(page).getByText("Archive undone").waitFor();
    await until("the row back", async () => (await shownIds(page)).includes(second));
    // It was open when it left, and the list is the same: open again.
    await until("the row open again", () => openId(page) === second);
    // The harness's theme script cannot reach the sandboxed message frames.
    assert.deepEqual(
      page.problems.filter((p) => !/sandboxed and lacks the 'allow-same-origin'/.test(p)),
      [],
    );
  });

  it("brings a row back when the archive fails, without a toast", async () => {
    await until("no toast", async () => (await toast(page).count()) === 0, 5000);
    const [first] = await shownIds(page);
    await listRows(page).first().click();
    await until("the first row open", () => openId(page) === first);
    await host.fail({ "Actions.Archive": "database is locked" });
    try {
      await page.getByRole("toolbar", { name: "Conversation actions" }).getByRole("button", { name: "Archive" }).click();
      await until("the row back", async () => (await shownIds(page))[0] === first);
    } finally {
      await host.fail({});
    }
    assert.equal(await toast(page).count(), 0);
  });

  it("moves a row dropped on a folder and undoes the move", async () => {
    const sidebar = await host.call("Mailbox.Sidebar");
    const ids = await shownIds(page);
    const rowId = ids[2];
    const row = listRows(page).nth(2);
    const accountId = (await host.call("Threads.Get", rowId)).thread.account_id;
    const folder = sidebar.accounts.find((a) => a.account.id === accountId).folders.find((f) => f.role === "archive");
    const box = await row.boundingBox();
    await page.mouse.move(box.x + 40, box.y + 20);
    await page.mouse.down();
    await page.mouse.move(box.x + 60, box.y + 25, { steps: 3 });
    const target = page.getByTestId(`folder-${folder.id}`);
    await target.scrollIntoViewIfNeeded();
    const t = await target.boundingBox();
    await page.mouse.move(t.x + 30, t.y + t.height / 2, { steps: 5 });
    await page.mouse.up();
    await toast(page).getByText("Archived").waitFor();
    assert.ok(!(await shownIds(page)).includes(rowId));
    await toast(page).getByRole("button", { name: /Undo/ }).click();
    await until("the dropped row back", async () => (await shownIds(page)).includes(rowId));
  });

  // Looked at without an Undo to follow: the scan may take longer than the
  // toast's five seconds.
  it("shows the toast in the light theme", async () => {
    await listRows(page).first().click({ button: "right" });
    await page.getByRole("menuitem", { name: "Archive" }).click();
    await toast(page).getByText("Archived").waitFor();
    // Off the rows, so no hover colours are scanned.
    await page.mouse.move(900, 600);
    await screenshot(page, "toast-light");
    assert.deepEqual(await axeScan(page), []);
  });

  it("hides a server-search row at once and tells why when its action fails", async () => {
    const { accounts } = await host.call("Mailbox.Sidebar");
    const a = accounts[0].account;
    const remoteRow = (id, subject) => ({
      id,
      account_id: a.id,
      provider_id: `${id}-thread`,
      subject,
      snippet: "",
      participants: "Ann Lee",
      last_message_at: "2019-05-01T09:00:00Z",
      message_count: 1,
      unread: false,
      has_attachments: false,
      has_draft: false,
      account_email: a.email,
      account_color: a.color,
      remote: true,
      local_thread_id: "",
      envelope: { from: [{ name: "Ann Lee", email: "ann@example.com" }], to: [], cc: [], subject, date: "2019-05-01T09:00:00Z", snippet: "", unread: false, has_attachments: false },
    });
    // The servers' answers and the deferred actions' outcomes are scripted
    // at the bridge: each row's action fails its own way.
    const outcomes = { ra_00000000000000a1: "remote_gone", ra_00000000000000a2: "remote_unavailable" };
    const awaited = [];
    let heldAwait;
    const search = await openPage(browser, host, { path: "#/inbox" });
    await search.route("**/api/call", async (route) => {
      const { method, args } = route.request().postDataJSON();
      if (method === "RemoteSearch.Cutoff") return route.fulfill({ json: { state: "whole", since: "" } });
      if (method === "RemoteSearch.Page") {
        const rows = args[0].account_id === a.id ? [remoteRow("r_gone", "Quarterly zebra report"), remoteRow("r_away", "Zebra crossing plans")] : [];
        return route.fulfill({ json: { rows, done: true, capped_at: "" } });
      }
      if (method === "RemoteSearch.EndSearch") return route.fulfill({ body: "" });
      if (method === "RemoteSearch.TakeLocalAndAct") {
        return route.fulfill({ json: args[0].provider_thread_id === "r_gone-thread" ? "ra_00000000000000a1" : "ra_00000000000000a2" });
      }
      if (method === "RemoteSearch.AwaitAction") {
        awaited.push(args[0]);
        // The first outcome waits until the test has seen the row hidden.
        if (awaited.length === 1) await new Promise((r) => (heldAwait = r));
        return route.fulfill({ status: 500, json: { error: outcomes[args[0]] } });
      }
      return route.continue();
    });
    await search.getByRole("textbox", { name: "Search conversations" }).fill("zebra");
    await search.keyboard.press("Enter");
    const results = search.locator('[role="listbox"][aria-label="Search results"]');
    const row = (key) => results.locator(`[data-row-key="${key}"]`);
    await row("r_gone").waitFor();

    await row("r_gone").click({ button: "right" });
    await search.getByRole("menuitem", { name: "Archive" }).click();
    await until("the row hidden while its action runs", async () => (await row("r_gone").count()) === 0);
    await toast(search).getByText("Archived").waitFor();
    await until("the action awaited", () => heldAwait !== undefined);
    heldAwait();
    await toast(search).getByText("This conversation is no longer on the server").waitFor();
    assert.equal(await row("r_gone").count(), 0);

    await row("r_away").click({ button: "right" });
    await search.getByRole("menuitem", { name: "Delete" }).click();
    await toast(search).getByText(`Couldn't reach ${a.email}`).waitFor();
    await row("r_away").waitFor();
    assert.deepEqual(awaited, ["ra_00000000000000a1", "ra_00000000000000a2"]);
    await search.context().close();
  });

  it("shows the toast in the dark theme", async () => {
    const dark = await openPage(browser, host, { path: "#/inbox", theme: "dark", width: 1280, height: 800 });
    await listRows(dark).nth(1).waitFor();
    await listRows(dark).first().click({ button: "right" });
    await dark.getByRole("menuitem", { name: "Delete" }).click();
    await toast(dark).getByText("Moved to Trash").waitFor();
    await dark.mouse.move(1100, 700);
    await screenshot(dark, "toast-dark");
    assert.deepEqual(await axeScan(dark), []);
    await dark.context().close();
  });
});
