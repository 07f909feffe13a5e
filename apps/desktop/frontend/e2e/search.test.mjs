// Search on a seeded profile: local results at once, each account's server
// results merged by time as they come, server rows opened and acted on.
// There the servers' answers are scripted at the page's bridge, as the
// page's own behaviour is under test. Then two accounts on Dovecot, one of
// them behind a proxy that leaves its searches unanswered: the program's
// own server search meets a silent server, "Couldn't search <address>"
// shows while the other account's results merge, and Retry finds the rest
// once the server answers again.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import net from "node:net";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, it } from "node:test";
import tls from "node:tls";
import {
  axeScan,
  launchBrowser,
  makeProfile,
  missing,
  openPage,
  screenshot,
  startDovecot,
  startHost,
  startPostfix,
  startSeeded,
  until,
} from "./harness.mjs";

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

// The rows of the results list, top to bottom, as { key, text }. The list
// draws only the rows near the view, so it is walked half a screen at a
// time, and each step is read once the rows drawn cover the view: the list
// redraws on the scroll event, which comes with a later frame, so no count
// of frames says the rows are there (nor do frames at all under a page
// clock).
async function listedRows(page) {
  const box = page.locator('[role="listbox"][aria-label="Search results"]');
  // The count can show a moment before the list's first paint.
  await box.waitFor();
  const rows = new Map();
  for (let step = 0; ; step++) {
    const view = await until(`the rows drawn at step ${step}`, () => box.evaluate(drawnRowsAt, step), 10_000);
    for (const { key, text } of view.rows) if (!rows.has(key)) rows.set(key, text);
    if (view.last) break;
  }
  return [...rows].map(([key, text]) => ({ key, text }));
}

// In the page: scrolls to the step's place and answers the rows drawn,
// or null while they do not yet cover the view.
function drawnRowsAt(box, step) {
  const scroller = box.parentElement;
  const max = scroller.scrollHeight - scroller.clientHeight;
  const top = Math.min(step * Math.floor(scroller.clientHeight / 2), max);
  if (scroller.scrollTop !== top) scroller.scrollTop = top;
  const drawn = [...box.children]
    .filter((el) => el.dataset.index !== undefined)
    .map((el) => {
      const start = Number(/translateY\(([-\d.]+)px\)/.exec(el.style.transform)?.[1]);
      const row = el.querySelector("[data-row-key]");
      return { start, end: start + el.offsetHeight, key: row?.getAttribute("data-row-key"), text: row?.textContent };
    })
    .sort((x, y) => x.start - y.start);
  // The rows' part of the view, which the drawn rows must cover.
  let from = scroller.scrollTop;
  const to = Math.min(scroller.scrollTop + scroller.clientHeight, box.offsetHeight);
  for (const r of drawn) {
    if (r.start > from) break;
    from = Math.max(from, r.end);
  }
  if (from < to || drawn.some((r) => !r.key)) return null;
  return { rows: drawn.map(({ key, text }) => ({ key, text })), last: top >= max };
}

const rowKeys = async (page) => (await listedRows(page)).map((r) => r.key);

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

  // Server answers: account A answers with two rows, account B with
  // `answerB`, every other account's copy is complete.
  async function scriptServers(page) {
    const [a, b] = accounts;
    const state = { answerB: null };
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
        if (id === b.id) return route.fulfill({ json: state.answerB });
        return route.fulfill({ json: { rows: [], done: true, capped_at: "" } });
      }
      return route.continue();
    });
    return state;
  }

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

// Stores `messages` ({ subject, at }) in the user's INBOX, in this order
// (so in this arrival order), with APPEND on the server's plain port; each
// message's arrival time and Date header are its `at`.
async function appendMail(port, user, password, messages) {
  const socket = net.connect(Number(port), "127.0.0.1");
  const lines = createInterface({ input: socket })[Symbol.asyncIterator]();
  const tagged = async (tag) => {
    for (;;) {
      const { value, done } = await lines.next();
      if (done) throw new Error(`IMAP closed before ${tag} ended`);
      if (value.startsWith(`${tag} `)) {
        if (!value.startsWith(`${tag} OK`)) throw new Error(`IMAP said ${value}`);
        return;
      }
    }
  };
  await lines.next();
  socket.write(`l LOGIN ${user} ${password}\r\n`);
  await tagged("l");
  const months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
  const two = (n) => String(n).padStart(2, "0");
  // One APPEND with every message (MULTIAPPEND): the server stores them
  // in one go instead of syncing its files once a message.
  socket.write("a APPEND INBOX");
  messages.forEach(({ subject, at }, i) => {
    const d = new Date(at);
    const time = `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())} +0000`;
    const internal = `${two(d.getUTCDate())}-${months[d.getUTCMonth()]}-${d.getUTCFullYear()} ${time}`;
    const body = [
      "From: Cleo Park <cleo@example.test>",
      `To: <${user}@example.test>`,
      `Subject: ${subject}`,
      `Date: ${d.toUTCString().replace("GMT", "+0000")}`,
      `Message-ID: <${user}.${i}@example.test>`,
      "",
      `${subject}.`,
      "",
    ].join("\r\n");
    socket.write(` (\\Seen) "${internal}" {${Buffer.byteLength(body)}+}\r\n${body}`);
  });
  socket.write("\r\n");
  await tagged("a");
  socket.end("z LOGOUT\r\n");
}

// A TLS proxy to the server's plain port that, while `silent` is set,
// swallows every search command (SEARCH, SORT, THREAD, with or without
// UID): the server never sees it, so the client never hears back.
async function silentProxy(upstreamPort, cert, key) {
  const state = { silent: false, swallowed: [] };
  const command = /^\S+ (UID )?(SEARCH|SORT|THREAD) /i;
  const server = tls.createServer({ cert, key }, (client) => {
    const upstream = net.connect(Number(upstreamPort), "127.0.0.1");
    upstream.pipe(client);
    const close = () => {
      client.destroy();
      upstream.destroy();
    };
    client.on("error", close).on("close", close);
    upstream.on("error", close).on("close", close);
    // Commands are read whole: lines, and the literals that a line's
    // "{n}" or "{n+}" announces.
    let buffered = Buffer.alloc(0);
    let literal = 0;
    let starting = true;
    let swallowing = false;
    client.on("data", (chunk) => {
      buffered = Buffer.concat([buffered, chunk]);
      for (;;) {
        if (literal > 0) {
          const part = buffered.subarray(0, literal);
          if (part.length === 0) return;
          if (!swallowing) upstream.write(part);
          literal -= part.length;
          buffered = buffered.subarray(part.length);
          continue;
        }
        const eol = buffered.indexOf("\r\n");
        if (eol < 0) return;
        const line = buffered.subarray(0, eol + 2);
        buffered = buffered.subarray(eol + 2);
        const text = line.toString("latin1");
        if (starting) {
          swallowing = state.silent && command.test(text);
          if (swallowing) state.swallowed.push(text.trim());
        }
        if (!swallowing) upstream.write(line);
        const announced = /\{(\d+)\+?\}\r\n$/.exec(text);
        literal = announced ? Number(announced[1]) : 0;
        starting = !announced;
      }
    });
  });
  await new Promise((res) => server.listen(0, "127.0.0.1", res));
  state.port = server.address().port;
  state.close = () => new Promise((res) => server.close(res));
  return state;
}

describe("search on Dovecot", { skip: skip || false }, () => {
  let profile, host, browser, dovecot, postfix, proxy, ann, bo;
  const hour = 3600_000;
  // Each inbox holds 500 recent messages, the most the program fetches
  // when an account is added, and older ones before them that only its
  // server can search. bo's recent mail begins in 2021, ann's in 2025.
  const fill = (from, match) =>
    Array.from({ length: 500 }, (_, i) => ({
      subject: i === match.index ? match.subject : `Weekly note ${i}`,
      at: Date.parse(from) + i * hour,
    }));

  before(async () => {
    profile = makeProfile();
    dovecot = await startDovecot(["--delivery", "--user", "ann:correct-horse", "--user", "bo:battery-staple"]);
    [postfix] = await Promise.all([
      startPostfix(dovecot),
      appendMail(dovecot.IMAP_PORT, "ann", "correct-horse", [
        { subject: "Agenda from long ago", at: Date.parse("2016-03-01T09:00:00Z") },
        { subject: "Agenda from the archive", at: Date.parse("2022-06-01T09:00:00Z") },
        ...fill("2025-01-01T00:00:00Z", { index: 216, subject: "Agenda for Monday" }),
      ]),
      appendMail(dovecot.IMAP_PORT, "bo", "battery-staple", [
        { subject: "Agenda kept on the server", at: Date.parse("2019-05-01T09:00:00Z") },
        ...fill("2021-01-01T00:00:00Z", { index: 100, subject: "Agenda minutes" }),
      ]),
    ]);
    const tlsDir = join(dovecot.dir, "tls");
    proxy = await silentProxy(dovecot.IMAP_PORT, readFileSync(join(tlsDir, "server.pem")), readFileSync(join(tlsDir, "server.key")));
    profile.env.SSL_CERT_FILE = dovecot.CA_FILE;
    host = await startHost(profile);
    const add = (email, username, password, port) => {
      const imap = { host: "127.0.0.1", port, security: "tls", username };
      const smtp = { ...imap, port: Number(postfix.STARTTLS_PORT), security: "starttls" };
      return host.call("Accounts.AddImap", { email, password, smtp_password: "", settings: { imap, smtp } });
    };
    ann = await add("ann@example.test", "ann", "correct-horse", Number(dovecot.IMAPS_PORT));
    bo = await add("bo@example.test", "bo", "battery-staple", proxy.port);
    // Ready when both recent windows are stored and each account knows
    // how far back its copy reaches.
    const request = { folder_id: "", all_inboxes: true, unread_only: false, field: "", person: "" };
    await until("both accounts synced", async () => {
      if ((await host.call("DesktopSearch.LocalCount", { ...request, query: "agenda" })) !== 2) return false;
      for (const account of [ann, bo]) {
        const cutoff = await host.call("RemoteSearch.Cutoff", { account_id: account.id, folder_id: "", all_inboxes: true });
        if (cutoff.state !== "since") return false;
      }
      return true;
    }, 60_000);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    await proxy?.close();
    await postfix?.stop();
    await dovecot?.stop();
    profile?.remove();
  });

  it("merges one account while the other's server is silent, shows that one as failed, and retries it", async (t) => {
    const page = await openPage(browser, host, { path: "#/inbox" });
    const endSearches = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/api/call") && r.postDataJSON()?.method === "RemoteSearch.EndSearch") endSearches.push(r);
    });
    const subjects = async () => {
      const names = ["Agenda for Monday", "Agenda from the archive", "Agenda minutes", "Agenda from long ago", "Agenda kept on the server"];
      return (await listedRows(page)).map((r) => names.find((n) => r.text.includes(n)) ?? r.text);
    };
    const header = page.locator("header").first();
    const note = page.getByText("Couldn't search bo@example.test");

    proxy.silent = true;
    const box = page.getByRole("textbox", { name: "Search conversations" });
    await box.fill("agenda");
    const started = Date.now();
    await box.press("Enter");

    // ann's server row from 2022 is newer than where bo's copy ends (2021)
    // and merges among the local rows at once; the one from 2016 waits for
    // bo's server. The count carries a "+" while bo is out.
    await header.getByText("4+ results").waitFor();
    await page.getByText("Agenda from the archive").waitFor();
    assert.deepEqual(await subjects(), ["Agenda for Monday", "Agenda from the archive", "Agenda minutes"]);
    assert.equal(await note.count(), 0);
    await until("bo's search at the server", () => proxy.swallowed.length > 0, 15_000);
    assert.match(proxy.swallowed[0], /^\S+ UID (SORT|SEARCH) /);

    // The silent server is given up: its note, and the older row below.
    await note.waitFor({ timeout: 20_000 });
    const gaveUp = Date.now() - started;
    t.diagnostic(`"Couldn't search" showed ${gaveUp} ms after Enter`);
    assert.ok(gaveUp < 18_000, `the note took ${gaveUp} ms`);
    await page.getByText("No more results").waitFor();
    assert.deepEqual(await subjects(), ["Agenda for Monday", "Agenda from the archive", "Agenda minutes", "Agenda from long ago"]);
    assert.deepEqual(await axeScan(page), []);
    await screenshot(page, "silent-server-light");

    // Retry once the server answers: bo's row, though newer than ann's
    // oldest, lands under the rows already shown.
    proxy.silent = false;
    await page.getByRole("button", { name: "Retry" }).click();
    await note.waitFor({ state: "detached" });
    await header.getByText("5 results").waitFor();
    assert.deepEqual(await subjects(), [
      "Agenda for Monday",
      "Agenda from the archive",
      "Agenda minutes",
      "Agenda from long ago",
      "Agenda kept on the server",
    ]);

    // Clearing the search ends the session on the program's side.
    await page.getByRole("button", { name: "Clear search" }).click();
    await page.getByRole("listbox", { name: "Conversations" }).waitFor();
    await until("the search's end", () => endSearches.length > 0, 10_000);
    assert.equal(endSearches.length, 1);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
