// The sidebar and the activity indicator on a seeded profile: entries that
// come and go with the outbox and snoozes, folder counts, drop targets, the
// reconnect dialog, the indicator's line and its popover, accessibility and
// screenshots in both themes.
//
// Everything but the activity tracker is the real test host. The tracker
// reports the program's own syncs, which cannot be made to fail or to run on
// cue here, so a thin shell in the page (the same four functions the window's
// shell offers) forwards every call and event to the host and lets the test
// answer the three activity calls and push activity and sync events itself.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { axeScan, launchBrowser, makeProfile, missing, openPage, screenshot, seed, startHost, until } from "./harness.mjs";

const skip = missing() || (!hasSqlite() && "sqlite3 is missing");

function hasSqlite() {
  try {
    execFileSync("sqlite3", ["-version"]);
    return true;
  } catch {
    return false;
  }
}

// Installed before the page's own scripts: window.varloShell, so the page's
// bridge uses it instead of its own HTTP client.
function scriptedShell() {
  const token = new URLSearchParams(location.search).get("token") ?? "";
  const local = new Map();
  const state = { snapshot: null, calls: [], copied: null };
  const deliver = (name, data) => {
    for (const cb of [...(local.get(name) ?? [])]) cb(data);
  };
  let source = null;
  window.__test = {
    state,
    emit: deliver,
    setSnapshot(snapshot) {
      state.snapshot = snapshot;
      deliver("activity:changed", snapshot);
    },
  };
  const answers = {
    "Network.ActivitySnapshot": () => state.snapshot,
    "Network.AckErrors": () => {
      state.snapshot = { ...state.snapshot, unseen_errors: 0 };
      setTimeout(() => deliver("activity:changed", state.snapshot));
      return null;
    },
    "Network.ClearErrors": () => {
      state.snapshot = { ...state.snapshot, errors: [], unseen_errors: 0 };
      setTimeout(() => deliver("activity:changed", state.snapshot));
      return null;
    },
  };
  window.varloShell = {
    async call(method, args) {
      state.calls.push(method);
      if (answers[method]) return answers[method](...args);
      const r = await fetch("/api/call", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Varlo-Token": token },
        body: JSON.stringify({ method, args }),
      });
      const text = await r.text();
      if (!r.ok) throw JSON.parse(text).error;
      return text === "" ? null : JSON.parse(text);
    },
    on(name, cb) {
      if (!local.has(name)) {
        local.set(name, new Set());
        source ??= new EventSource(`/api/events?token=${encodeURIComponent(token)}`);
        source.addEventListener(name, (e) => deliver(name, e.data ? JSON.parse(e.data) : null));
      }
      const entry = (data) => cb(data);
      local.get(name).add(entry);
      return () => local.get(name).delete(entry);
    },
    quit() {},
    async clipboardSetText(text) {
      state.copied = text;
      return true;
    },
  };
}

const idle = { operations: [], tunnel: { state: "off", detail: "" }, errors: [], unseen_errors: 0, last_synced_at: "" };

describe("sidebar", { skip: skip || false }, () => {
  let profile, host, browser, page, sidebar;
  const sql = (text) => execFileSync("sqlite3", [profile.db, text]).toString().trim();
  const rowOf = (name) => page.locator('nav[aria-label="Mailboxes"] a', { hasText: name });
  const folderRow = (id) => page.getByTestId(`folder-${id}`);
  const account = (kind, transport) => sidebar.accounts.find((a) => a.account.kind === kind && a.account.transport === transport);
  const folderOf = (entry, role) => entry.folders.find((f) => f.role === role);

  before(async () => {
    profile = makeProfile("varlo-e2e-sidebar-");
    // Seeded at the real time, so the page and the program agree on what
    // has woken; then without any queued send or snooze.
    const now = new Date().toISOString().replace(/\.\d+Z$/, "Z");
    const summary = await seed(profile, ["--messages", "300", "--now", now]);
    profile.db = summary.database;
    sql("DELETE FROM outbox_actions; DELETE FROM snoozes;");
    host = await startHost(profile);
    sidebar = await host.call("Mailbox.Sidebar");
    browser = await launchBrowser();
    page = await openPage(browser, host, { path: "#/inbox" });
    await page.context().addInitScript(scriptedShell);
    await page.reload();
    await page.evaluate((s) => window.__test.setSnapshot(s), idle);
    await rowOf("All Inboxes").waitFor();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    profile?.remove();
  });

  it("shows Outbox and Snoozed only while they hold something, and without a reload", async () => {
    assert.equal(await rowOf("Outbox").count(), 0);
    assert.equal(await rowOf("Snoozed").count(), 0);

    const imap = account("imap", "imap");
    const inbox = folderOf(imap, "inbox");
    const threads = await host.call("Threads.List", { folder_id: inbox.id, all_inboxes: false, unread_only: false, limit: 2, after: "" });
    const wake = new Date(Date.now() + 2 * 86_400_000).toISOString().replace(/\.\d+Z$/, "Z");
    await host.call("Actions.Snooze", threads[0].id, wake);
    const draft = await host.call("Compose.StartDraft", { account_id: imap.account.id });
    await host.call("Compose.SaveDraft", {
      id: draft.id,
      to: [{ name: "", email: "bea@example.com" }],
      cc: [],
      bcc: [],
      subject: "Hello",
      html: "<p>Hi</p>",
    });
    await host.call("Compose.SendNow", draft.id);

    // The page learns of both through the program's refresh event.
    await page.evaluate(() => window.__test.emit("sync:updated", { account_id: "" }));
    await rowOf("Outbox").waitFor();
    await rowOf("Snoozed").waitFor();
    assert.equal(await rowOf("Outbox").getByTestId("badge").textContent(), "1");
    assert.equal(await rowOf("Snoozed").getByTestId("badge").textContent(), "1");
    const order = await page.locator('nav[aria-label="Mailboxes"] > ul a').allTextContents();
    assert.deepEqual(
      order.map((t) => t.replace(/\d+$/, "")),
      ["Outbox", "All Inboxes", "Snoozed"],
    );

    await rowOf("Snoozed").click();
    await page.waitForURL(/#\/snoozed/);
    assert.equal(await rowOf("Snoozed").getAttribute("aria-current"), "page");
    await rowOf("All Inboxes").click();
    await page.waitForURL(/#\/inbox/);
  });

  it("counts drafts held in Drafts and unread threads elsewhere", async () => {
    const fresh = await host.call("Mailbox.Sidebar");
    for (const entry of fresh.accounts) {
      for (const folder of entry.folders) {
        const expected = folder.role === "drafts" ? folder.thread_count : folder.unread_count;
        const badge = folderRow(folder.id).getByTestId("badge");
        if (expected > 0) assert.equal(await badge.textContent(), String(expected), `${entry.account.email} ${folder.name}`);
        else assert.equal(await badge.count(), 0, `${entry.account.email} ${folder.name}`);
      }
    }
    const drafts = folderOf(fresh.accounts[0], "drafts");
    assert.ok(drafts.thread_count > 0 && drafts.unread_count === 0, "the seed's drafts are read");
    const allUnread = fresh.all_inboxes_unread;
    assert.equal(await rowOf("All Inboxes").getByTestId("badge").textContent(), String(allUnread));
  });

  it("accepts a dragged thread only in its own account's folders that take drops", async () => {
    const own = account("gmail", "api");
    const other = account("imap", "imap");
    const inbox = folderOf(own, "inbox");
    const [thread] = await host.call("Threads.List", { folder_id: inbox.id, all_inboxes: false, unread_only: false, limit: 1, after: "" });
    // A stand-in for a list row: the drag carries the thread as a row does.
    await page.evaluate(
      ({ threadId, accountId }) => {
        const row = document.createElement("div");
        row.id = "drag-source";
        row.draggable = true;
        row.textContent = "drag me";
        row.style.cssText = "position:fixed;right:40px;bottom:40px;padding:8px;background:#ccc;z-index:100";
        row.addEventListener("dragstart", (e) => {
          e.dataTransfer.setData("application/x-varlo-thread", JSON.stringify({ threadId, accountId }));
          e.dataTransfer.effectAllowed = "move";
        });
        document.body.append(row);
      },
      { threadId: thread.id, accountId: own.account.id },
    );

    const source = page.locator("#drag-source");
    // The mark follows a drag event on React's next render: read it after
    // two frames.
    const marked = async (id) => {
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      return folderRow(id).getAttribute("data-drop-target");
    };
    const dragOver = async (id) => {
      const box = await source.boundingBox();
      await page.mouse.move(box.x + 5, box.y + 5);
      await page.mouse.down();
      await page.mouse.move(box.x + 20, box.y + 5, { steps: 3 });
      await folderRow(id).scrollIntoViewIfNeeded();
      const target = await folderRow(id).boundingBox();
      await page.mouse.move(target.x + 30, target.y + target.height / 2, { steps: 5 });
    };

    // Another account's inbox, and the own account's Sent and Drafts, take
    // nothing: no mark, and a drop there moves nothing.
    for (const folder of [folderOf(other, "inbox"), folderOf(own, "sent"), folderOf(own, "drafts")]) {
      await dragOver(folder.id);
      assert.equal(await marked(folder.id), null, folder.name);
      await page.mouse.up();
    }
    const untouched = await host.call("Threads.Get", thread.id);
    assert.equal(untouched.thread.id, thread.id);
    const moved = () => host.call("Threads.List", { folder_id: folderOf(own, "archive").id, all_inboxes: false, unread_only: false, limit: 200, after: "" });
    assert.ok(!(await moved()).some((t) => t.id === thread.id));

    // Its own Archive marks while over it and archives on drop.
    const archive = folderOf(own, "archive");
    await dragOver(archive.id);
    assert.equal(await marked(archive.id), "true");
    await page.mouse.up();
    assert.equal(await marked(archive.id), null);
    const deadline = Date.now() + 10_000;
    while (!(await moved()).some((t) => t.id === thread.id)) {
      assert.ok(Date.now() < deadline, "the dropped thread never reached Archive");
      await page.waitForTimeout(100);
    }
    await page.evaluate(() => document.getElementById("drag-source")?.remove());
  });

  it("reconnects a password account through its dialog and keeps a failure in it", async () => {
    const imap = account("imap", "imap");
    const gmailImap = account("gmail", "imap");
    // The host cannot sign the seeded accounts in: its first sync marks them.
    await page.getByRole("button", { name: `Reconnect ${gmailImap.account.email}` }).click({ timeout: 30_000 });
    const appDialog = page.getByRole("dialog", { name: `Reconnect ${gmailImap.account.email}` });
    await appDialog.getByText("Gmail stopped accepting the app password").waitFor();
    assert.equal(await appDialog.getByRole("button", { name: "App passwords" }).count(), 1);
    await page.keyboard.press("Escape");
    await appDialog.waitFor({ state: "detached" });

    await page.getByRole("button", { name: `Reconnect ${imap.account.email}` }).click();
    const dialog = page.getByRole("dialog", { name: `Reconnect ${imap.account.email}` });
    await dialog.getByText("Enter the current password to reconnect this account.").waitFor();
    const field = dialog.getByLabel("Password", { exact: true });
    assert.equal(await field.evaluate((el) => el === document.activeElement), true);
    assert.equal(await field.getAttribute("type"), "password");
    assert.equal(await field.getAttribute("autocomplete"), "off");
    assert.equal(await field.getAttribute("spellcheck"), "false");
    const submit = dialog.getByRole("button", { name: "Reconnect" });
    assert.equal(await submit.isDisabled(), true);
    await field.fill("not the password");
    await submit.click();
    const failure = dialog.getByRole("alert");
    await failure.waitFor({ timeout: 30_000 });
    assert.notEqual((await failure.textContent()).trim(), "");
    await screenshot(page, "reconnect-failed-light");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    // Opening it again starts clean.
    await page.getByRole("button", { name: `Reconnect ${imap.account.email}` }).click();
    assert.equal(await dialog.getByLabel("Password", { exact: true }).inputValue(), "");
    assert.equal(await dialog.getByRole("alert").count(), 0);
    await page.keyboard.press("Escape");
  });

  it("puts tunnel, unseen errors, running work and the last sync on one line, in that order", async () => {
    const line = page.getByTestId("activity-text");
    // React renders a pushed snapshot on its next turn: wait for the line.
    const expectLine = async (text) => {
      await page
        .waitForFunction((t) => document.querySelector('[data-testid="activity-text"]')?.textContent === t, text, { timeout: 5000 })
        .catch(() => undefined);
      assert.equal(await line.textContent(), text);
    };
    // The name stays "Sync activity" whatever the line says.
    const indicator = page.getByRole("button", { name: "Sync activity", exact: true });
    const set = (s) => page.evaluate((snap) => window.__test.setSnapshot(snap), { ...idle, ...s });
    const op = { id: "o1", label: "Syncing alex@morgan-family.example", started_at: "", stage: "Fetching messages" };
    const error = { label: "Sync alex@morgan-family.example", message: "dial tcp 10.0.0.1:993: i/o timeout", at: new Date().toISOString() };

    await set({});
    await expectLine("Idle");
    await set({ last_synced_at: new Date().toISOString() });
    await page.waitForFunction(() => /^Synced at /.test(document.querySelector('[data-testid="activity-text"]')?.textContent ?? ""));
    assert.match(await line.textContent(), /^Synced at \d{1,2}:\d\d/);
    await set({ operations: [op] });
    await expectLine("Syncing...");
    assert.equal(await page.getByRole("button", { name: "Refresh all accounts" }).locator("[data-spinning]").count(), 1);
    await set({ operations: [op], tunnel: { state: "connecting", detail: "" } });
    await expectLine("SSH tunnel: connecting...");

    // One unseen error over a running sync: the error, in red; once the
    // popover has acknowledged it, the running sync.
    await set({ operations: [op], errors: [error], unseen_errors: 1 });
    await expectLine("1 sync error");
    assert.equal(await indicator.getAttribute("data-tone"), "error");
    await screenshot(page, "indicator-error-light");
    await indicator.click();
    const popover = page.getByRole("dialog");
    await popover.getByText("Running").waitFor();
    await popover.getByText("Fetching messages").waitFor();
    await popover.getByText("The server took too long to respond").waitFor();
    await popover.getByText("just now").waitFor();
    await screenshot(page, "activity-popover-light");
    assert.ok((await page.evaluate(() => window.__test.state.calls)).includes("Network.AckErrors"));
    await expectLine("Syncing...");
    assert.equal(await indicator.getAttribute("data-tone"), "active");

    // Details, copy, back; then clearing empties the list.
    await popover.getByRole("button", { name: "Details" }).click();
    await popover.getByRole("heading", { name: "Error details" }).waitFor();
    await popover.getByText(error.message).waitFor();
    await popover.getByRole("button", { name: "Copy" }).click();
    await popover.getByRole("button", { name: "Copied" }).waitFor();
    assert.equal(await page.evaluate(() => window.__test.state.copied), `[${error.at}] ${error.label}\n${error.message}`);
    await popover.getByRole("button", { name: "Back" }).click();
    await popover.getByRole("button", { name: "Clear errors" }).click();
    await popover.getByText("No recent errors.").waitFor();
    // Closing and opening again starts on the main view.
    await popover.getByRole("button", { name: "Details" }).waitFor({ state: "detached" });
    await page.keyboard.press("Escape");
    await set({ errors: [error], unseen_errors: 2, tunnel: { state: "down", detail: "connection refused" } });
    await expectLine("SSH tunnel: down");
    await indicator.click();
    await popover.getByRole("button", { name: "Details" }).click();
    await page.keyboard.press("Escape");
    await indicator.click();
    await popover.getByText("Recent errors").waitFor();
    assert.equal(await popover.getByTestId("tunnel-footer").textContent(), "SSH tunnel: down: connection refused");
    await page.keyboard.press("Escape");
    await set({});
  });

  it("refreshes every account and opens the settings", async () => {
    await page.getByRole("button", { name: "Refresh all accounts" }).click();
    const deadline = Date.now() + 10_000;
    while (!/manual refresh requested: accounts=5/.test(readFileSync(host.logFile, "utf8"))) {
      assert.ok(Date.now() < deadline, "no refresh reached the program");
      await page.waitForTimeout(100);
    }
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.waitForURL(/settings=%22general%22|settings=general/);
    await page.keyboard.press("Escape");
  });

  it("highlights nothing while a search by person alone runs", async () => {
    const inbox = folderOf(account("imap", "imap"), "inbox");
    const current = () => page.locator('nav[aria-label="Mailboxes"] [aria-current="page"]').count();
    for (const theme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: theme });
      await page.evaluate((t) => {
        localStorage.setItem("varlo.theme", t);
        document.documentElement.classList.toggle("dark", t === "dark");
      }, theme);
      for (const path of ["#/inbox", `#/f/${inbox.id}`]) {
        await page.evaluate((h) => (location.hash = h), `${path}?field=%22from%22&person=%22bea%22`);
        await page.getByRole("textbox", { name: "From person" }).waitFor();
        await until(`no highlight on ${path}`, async () => (await current()) === 0, 3000);
      }
      await page.setViewportSize({ width: 1000, height: 640 });
      await screenshot(page, `person-search-${theme}`);
    }
    await page.evaluate(() => (location.hash = "#/inbox"));
    await until("All Inboxes highlighted again", async () => (await rowOf("All Inboxes").getAttribute("aria-current")) === "page");
  });

  it("passes the accessibility scan and looks right in both themes and sizes", async () => {
    await page.goto(page.url().replace(/#.*/, "#/inbox"));
    await rowOf("All Inboxes").focus();
    assert.deepEqual(await axeScan(page), []);
    for (const theme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: theme });
      await page.evaluate((t) => {
        localStorage.setItem("varlo.theme", t);
        document.documentElement.classList.toggle("dark", t === "dark");
      }, theme);
      for (const [width, height] of [
        [1000, 640],
        [1440, 900],
      ]) {
        await page.setViewportSize({ width, height });
        await screenshot(page, `sidebar-${theme}-${width}x${height}`);
      }
    }
    assert.deepEqual(await axeScan(page), []);
    assert.deepEqual(page.problems, []);
  });
});
