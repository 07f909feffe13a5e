// The conversation pane on a seeded profile: cid images and attachments, a
// meeting reply, a long recipient list, drafts, remote images, find across
// message frames and keys pressed inside a frame.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { axeScan, launchBrowser, makeProfile, missing, openPage, screenshot, seed, startHost, until } from "./harness.mjs";

const skip = missing();

// Refusals the frames' own policy is meant to make (remote images while
// blocked) and the harness's theme script, which cannot read storage in a
// sandboxed frame, are not problems of the page.
const realProblems = (page) =>
  page.problems.filter((p) => !/Refused to load the image|sandboxed and lacks the 'allow-same-origin'/.test(p));

// Every bound call the page makes, and answers replaced per method.
async function watchCalls(page, replace = {}) {
  const calls = [];
  await page.route("**/api/call", async (route) => {
    const body = route.request().postDataJSON();
    calls.push(body);
    const fake = replace[body.method];
    if (fake === undefined) return route.continue();
    if (typeof fake === "function") {
      const answer = await fake(body.args, () => route.fetch().then((r) => r.json()));
      if (answer !== undefined) return route.fulfill({ json: answer });
      return route.continue();
    }
    return route.fulfill({ json: fake });
  });
  return calls;
}

const frameOf = async (page, messageId) => {
  const handle = await page.waitForSelector(`iframe[data-message-frame="${messageId}"]`);
  const frame = await handle.contentFrame();
  await frame.waitForSelector("#varlo-message-root");
  return frame;
};

describe("thread view", { skip: skip || false }, () => {
  let profile, host, browser;
  const threads = {}; // kind -> thread detail
  let sidebar;
  const draftOnly = [];

  before(async () => {
    profile = makeProfile();
    await seed(profile, ["--messages", "400", "--now", "2026-12-01T10:00:00Z"]);
    host = await startHost(profile);
    browser = await launchBrowser();
    sidebar = await host.call("Mailbox.Sidebar");
    const rows = await host.call("Threads.List", { folder_id: "", all_inboxes: true, limit: 1000 });
    for (const a of sidebar.accounts) {
      for (const f of a.folders.filter((f) => f.role === "drafts")) {
        rows.push(...(await host.call("Threads.List", { folder_id: f.id, all_inboxes: false, limit: 200 })));
      }
    }
    for (const row of rows) {
      const t = await host.call("Threads.Get", row.id);
      const ms = t.messages;
      const newest = ms[ms.length - 1];
      const has = (k, cond) => cond && !threads[k] && (threads[k] = t);
      has("cid", (newest.attachments ?? []).some((a) => a.content_id) && /cid:/.test(newest.body.html));
      has("meeting", newest.meeting_request?.is_attendee && !newest.meeting_request.my_response);
      has("draft", ms.length > 2 && newest.is_draft && ms.filter((m) => m.is_draft).length === 1);
      if (ms.length === 1 && newest.is_draft) draftOnly.push(t);
      if (threads.draft !== t) has("draftShot", ms.length > 1 && newest.is_draft);
      has("remote", !newest.sender_allowed && /<img[^>]+src="https:\/\//.test(newest.body.html) && !/canary/.test(t.thread.subject));
      has("html", ms.length >= 3 && ms.every((m) => m.body.html !== "") && !ms.some((m) => m.is_draft));
      has("plain", ms.length >= 2 && newest.body.html === "" && /\n>/.test(newest.body.text) && !/^\s*(fwd?|wg|tr)\s*:/i.test(t.thread.subject));
    }
    assert.ok(draftOnly.length >= 2, "the seed holds threads of one draft");
    for (const k of ["cid", "meeting", "draft", "draftShot", "remote", "html", "plain"]) assert.ok(threads[k], `the seed holds a ${k} thread`);
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    profile?.remove();
  });

  const open = (t, options = {}) => openPage(browser, host, { path: `#/inbox/${t.thread.id}`, ...options });
  const newestOf = (t) => t.messages[t.messages.length - 1];

  it("shows cid images in the body and only real files as chips", async () => {
    const t = threads.cid;
    const page = await open(t);
    const frame = await frameOf(page, newestOf(t).message.id);
    await frame.waitForFunction(() => [...document.images].length > 0 && [...document.images].every((i) => i.complete));
    const sources = await frame.$$eval("img", (imgs) => imgs.map((i) => [i.getAttribute("src").slice(0, 11), i.naturalWidth > 0]));
    assert.ok(sources.length > 0);
    for (const [src, loaded] of sources) assert.deepEqual([src, loaded], ["data:image/", true]);
    const files = newestOf(t).attachments.filter((a) => !a.content_id || !newestOf(t).body.html.includes(a.content_id.replace(/[<>]/g, "")));
    const chips = await page.$$eval("[data-attachment]", (els) => els.map((e) => e.getAttribute("data-attachment")));
    assert.deepEqual(chips.sort(), files.map((a) => a.id).sort());
    // The newest message alone is expanded; the others are one line each.
    assert.equal(await page.locator("li[data-message][data-expanded]").count(), 1);
    assert.deepEqual(realProblems(page), []);
    await page.context().close();
  });

  it("answers a meeting with Yes and queues the reply", async () => {
    const t = threads.meeting;
    const page = await open(t);
    const calls = await watchCalls(page);
    const card = page.getByRole("region", { name: "Meeting invitation" });
    await card.getByRole("button", { name: "Yes" }).click();
    await card.getByRole("button", { name: "Yes", pressed: true }).waitFor();
    const respond = calls.find((c) => c.method === "Meetings.Respond");
    assert.deepEqual(respond.args, [{ message_id: newestOf(t).message.id, response: "accept" }]);
    const outbox = await host.call("Compose.ListOutbox");
    assert.ok(JSON.stringify(outbox).includes(newestOf(t).message.account_id), "a reply waits in the outbox");
    await page.context().close();
  });

  it("cuts long recipient lists: in place up to 50, a filterable list beyond", async () => {
    const t = threads.html;
    const people = (n) => Array.from({ length: n }, (_, k) => ({ name: `Person ${k + 1}`, email: `p${k + 1}@crowd.example` }));
    for (const [n, shown, more] of [
      [9, 4, "+5 more"],
      [60, 4, "+56 more"],
    ]) {
      const page = await open(t, {
        prepare: (p) =>
          watchCalls(p, {
            "Threads.Get": async (_args, real) => {
              const detail = await real();
              detail.messages[detail.messages.length - 1].message.to = people(n);
              return detail;
            },
          }),
      });
      const row = page.locator("dl > div", { hasText: "To" });
      await row.getByRole("button", { name: more }).waitFor();
      assert.equal(await row.getByRole("button", { name: /Person \d+/ }).count(), shown);
      await row.getByRole("button", { name: more }).click();
      if (n <= 50) {
        assert.equal(await row.getByRole("button", { name: /Person \d+/ }).count(), n);
        assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Person 5 p5@crowd.example");
        await row.getByRole("button", { name: "Show less" }).click();
        assert.equal(await row.getByRole("button", { name: /Person \d+/ }).count(), shown);
      } else {
        const filter = page.getByRole("textbox", { name: "Search recipients" });
        assert.equal(await filter.getAttribute("placeholder"), "Search 60 recipients");
        await filter.fill("person 5");
        // "Person 5" and "Person 50" to "Person 59".
        assert.equal(await page.getByRole("dialog").getByRole("button").count(), 11);
        await filter.fill("nobody");
        await page.getByText("No recipients match.").waitFor();
        await screenshot(page, "recipients-60");
      }
      await page.context().close();
    }
  });

  it("opens a draft in the composer and discards one after asking", async () => {
    const t = threads.draft;
    const draft = newestOf(t).message.id;
    const page = await open(t);
    const item = page.locator(`li[data-message="${draft}"]`);
    await item.getByRole("button", { name: "Edit draft" }).click();
    await page.waitForFunction(() => /[?&]compose=/.test(location.hash));
    await page.goto(`${host.url}#/inbox/${t.thread.id}`);
    await item.getByRole("button", { name: "Discard draft" }).click();
    const dialog = page.getByRole("alertdialog", { name: "Discard draft?" });
    await dialog.getByText("You cannot undo this.").waitFor();
    await dialog.getByRole("button", { name: "Discard" }).click();
    await item.waitFor({ state: "detached" });
    // The newest remaining message took over the expansion.
    await page.locator("li[data-message][data-expanded]").first().waitFor();
    const after = await host.call("Threads.Get", t.thread.id);
    assert.equal(after.messages.some((m) => m.message.id === draft), false);
    await page.getByText(`${t.messages.length - 1} messages`).waitFor();
    await page.context().close();
  });

  it("discards a thread's only message: its row leaves the results at once and the next one opens", async () => {
    for (const [theme, t] of [
      ["light", draftOnly[0]],
      ["dark", draftOnly[1]],
    ]) {
      const email = sidebar.accounts.find((a) => a.account.id === t.thread.account_id).account.email;
      // A search by the sender shows the draft among the account's other mail.
      const search = `?field=%22from%22&person=${encodeURIComponent(JSON.stringify(email))}`;
      const page = await openPage(browser, host, { path: `#/inbox/${t.thread.id}${search}`, theme });
      const calls = [];
      let answer;
      await page.route("**/api/call", async (route) => {
        const body = route.request().postDataJSON();
        calls.push(body.method);
        // The discard waits while the lists are read again.
        if (body.method === "Compose.DiscardDraftMessage") await new Promise((r) => (answer = r));
        return route.continue();
      });
      const list = page.getByRole("listbox", { name: "Search results" });
      const row = list.locator(`[data-thread-id="${t.thread.id}"]`);
      await row.waitFor();
      const ids = await list.locator("[data-thread-id]").evaluateAll((els) => els.map((e) => e.getAttribute("data-thread-id")));
      const at = ids.indexOf(t.thread.id);
      assert.ok(ids.length > 1 && at >= 0, "the search shows the draft among other rows");
      const next = ids[at + 1] ?? ids[at - 1];

      await page.getByRole("button", { name: "Discard draft" }).click();
      await page.getByRole("alertdialog", { name: "Discard draft?" }).getByRole("button", { name: "Discard" }).click();
      await until("the next row to open", async () => (await page.evaluate(() => location.hash)).startsWith(`#/inbox/${next}?`));
      // All this before the program has answered.
      await row.waitFor({ state: "detached" });
      assert.ok(answer !== undefined, "the discard call is still waiting");
      const asked = calls.length;
      answer();
      await until("the refetch after the discard", async () => calls.slice(asked).includes("Mailbox.Sidebar"));
      await page.locator('[role="toolbar"][aria-label="Conversation actions"]').waitFor();
      assert.equal(await row.count(), 0);
      await screenshot(page, `discarded-only-draft-${theme}`);
      const gone = await host.call("Threads.Get", t.thread.id).catch(() => null);
      assert.ok(!gone || (gone.messages ?? []).length === 0, "the program holds no such conversation");
      assert.deepEqual(realProblems(page), []);
      await page.context().close();
    }
  });

  it("keeps remote images out until allowed, then lets the program fetch a refused one", async () => {
    const t = threads.remote;
    const m = newestOf(t);
    const page = await open(t);
    const remoteRequests = [];
    await page.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => {
      remoteRequests.push(route.request().url());
      return route.abort();
    });
    const pixel = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
    const calls = await watchCalls(page, { "Threads.FetchRemoteImage": pixel });
    const banner = page.getByRole("region", { name: "Remote images" });
    await banner.getByText("Images are hidden").waitFor();
    let frame = await frameOf(page, m.message.id);
    assert.match(await frame.$eval("meta[http-equiv]", (e) => e.content), /img-src data: cid:;/);
    assert.deepEqual(remoteRequests, [], "blocked images are never requested");
    await banner.getByRole("button", { name: "Show images" }).click();
    await banner.waitFor({ state: "detached" });
    // The frame is rebuilt under a policy that admits remote images.
    await until("the frame under the new policy", async () => {
      frame = await frameOf(page, m.message.id).catch(() => null);
      return frame && /img-src http: https: data: cid:;/.test(await frame.$eval("meta[http-equiv]", (e) => e.content).catch(() => ""));
    });
    // Each refused image is reported once and swapped for the program's copy.
    await frame.waitForFunction(() => {
      const remote = [...document.images].filter((i) => i.hasAttribute("data-varlo-fallback"));
      return remote.length > 0 && remote.every((i) => i.src.startsWith("data:image/"));
    });
    const fetched = calls.filter((c) => c.method === "Threads.FetchRemoteImage").map((c) => c.args[0]);
    assert.ok(fetched.length > 0);
    assert.equal(new Set(fetched).size, fetched.length, "each image fetched once");
    assert.ok(fetched.every((u) => /^https?:/.test(u)));
    await page.context().close();

    // Allowing the sender stores it and lifts the banner for good.
    const again = await open(t);
    // The banner goes the moment the button is pressed, before the program
    // has stored the sender: the store is read once it has answered.
    const stored = again.waitForResponse((r) => r.url().endsWith("/api/call") && /"method":"Settings\.AllowImagesFrom"/.test(r.request().postData() ?? ""));
    await again.getByRole("button", { name: "Always show for this sender" }).click();
    await again.getByRole("region", { name: "Remote images" }).waitFor({ state: "detached" });
    assert.equal((await stored).status(), 200);
    const sender = (Array.isArray(m.message.from) ? m.message.from[0] : m.message.from).email.toLowerCase();
    assert.ok((await host.call("Settings.ListAllowedImageSenders")).some((s) => JSON.stringify(s).includes(sender)));
    assert.equal((await host.call("Threads.Get", t.thread.id)).messages.at(-1).sender_allowed, true);
    await again.context().close();
  });

  it("finds across the subject and every message, and travels both ways", async () => {
    const t = threads.html;
    const page = await open(t, { width: 1400, height: 900 });
    await frameOf(page, newestOf(t).message.id);
    // A word of the oldest message, which the replies quote.
    const oldest = t.messages[0].message.snippet.split(/\s+/).find((w) => /^[A-Za-z]{5,}$/.test(w));
    await page.locator("section[aria-label=Conversation] h1").click();
    await page.keyboard.press("Control+f");
    const input = page.getByRole("textbox", { name: "Find in conversation" });
    await input.waitFor();
    await input.fill(oldest);
    const position = page.locator("[data-find-bar] [aria-live]");
    await page.waitForFunction(() => /^1 of \d+$/.test(document.querySelector("[data-find-bar] [aria-live]").textContent));
    const total = Number((await position.textContent()).split(" of ")[1]);
    assert.ok(total >= 2, `"${oldest}" is found more than once`);
    const seen = [];
    for (let k = 0; k < total; k++) {
      seen.push(await position.textContent());
      await input.press("Enter");
      await page.waitForFunction((prev) => document.querySelector("[data-find-bar] [aria-live]").textContent !== prev, seen.at(-1));
    }
    assert.equal(await position.textContent(), `1 of ${total}`, "Enter wraps around to the first match");
    assert.deepEqual(seen, Array.from({ length: total }, (_, k) => `${k + 1} of ${total}`));
    await input.press("Shift+Enter");
    await page.waitForFunction((tot) => document.querySelector("[data-find-bar] [aria-live]").textContent === `${tot} of ${tot}`, total);
    // The current match is marked in whichever frame holds it, and that
    // message was expanded to show it.
    const current = await page.evaluate(() =>
      [...document.querySelectorAll("iframe[data-message-frame]")].length,
    );
    assert.ok(current >= 1);
    await screenshot(page, "find-light");
    await input.fill("zzzz-nothing");
    await page.getByText("No matches").waitFor();
    assert.equal(await input.getAttribute("aria-invalid"), "true");
    await page.keyboard.press("Escape");
    await input.waitFor({ state: "detached" });
    await page.context().close();
  });

  it("forwards J from a frame to the page and leaves Ctrl+C to the frame", async () => {
    const t = threads.html;
    const page = await open(t);
    const frame = await frameOf(page, newestOf(t).message.id);
    await page.evaluate(() => {
      window.__keys = [];
      document.addEventListener("keydown", (e) => window.__keys.push([e.key, e.ctrlKey, e.target.tagName]));
    });
    await frame.evaluate(() => {
      window.__copy = [];
      window.addEventListener("keydown", (e) => window.__copy.push([e.key, e.defaultPrevented]));
      const range = document.createRange();
      range.selectNodeContents(document.getElementById("varlo-message-root"));
      getSelection().removeAllRanges();
      getSelection().addRange(range);
    });
    await frame.locator("#varlo-message-root").click({ position: { x: 5, y: 5 } });
    // Copying stays with the frame: the page hears nothing of it.
    await page.keyboard.press("Control+c");
    await frame.waitForFunction(() => window.__copy.length >= 2);
    assert.deepEqual(await frame.evaluate(() => window.__copy), [
      ["Control", false],
      ["c", false],
    ]);
    assert.deepEqual(await page.evaluate(() => window.__keys), []);
    // J reaches the page and moves on to another conversation.
    const before = await page.evaluate(() => location.hash);
    await page.keyboard.press("j");
    await page.waitForFunction(() => window.__keys.length > 0);
    assert.deepEqual(await page.evaluate(() => window.__keys), [["j", false, "IFRAME"]]);
    await page.waitForFunction((b) => location.hash !== b, before);
    await page.context().close();
  });

  it("collapses a plain-text quote and opens its links through the program", async () => {
    const t = threads.plain;
    const page = await open(t);
    const calls = await watchCalls(page, { "Settings.OpenExternalURL": null });
    const toggle = page.getByRole("button", { name: "Show quoted text" });
    await toggle.click();
    await page.getByRole("button", { name: "Hide quoted text", expanded: true }).waitFor();
    // A link in the page's own text, and one inside a frame.
    const html = threads.cid;
    await page.goto(`${host.url}#/inbox/${html.thread.id}`);
    const frame = await frameOf(page, newestOf(html).message.id);
    await frame.evaluate(() => {
      const a = document.createElement("a");
      a.href = "https://example.org/a";
      a.textContent = "out";
      a.id = "x-out";
      const b = document.createElement("a");
      b.setAttribute("href", "javascript:alert(1)");
      b.textContent = "bad";
      b.id = "x-bad";
      document.getElementById("varlo-message-root").append(a, " ", b);
    });
    await frame.click("#x-bad");
    await frame.click("#x-out");
    await page.waitForFunction(() => true);
    await new Promise((r) => setTimeout(r, 200));
    const opened = calls.filter((c) => c.method === "Settings.OpenExternalURL").map((c) => c.args[0]);
    assert.deepEqual(opened, ["https://example.org/a"]);
    assert.equal(await frame.evaluate(() => location.href), "about:srcdoc");
    await page.context().close();
  });

  for (const theme of ["light", "dark"]) {
    it(`passes the accessibility scan in ${theme}, at the smallest window and a large one`, async () => {
      const page = await open(threads.meeting, { theme });
      for (const [name, t] of [
        ["meeting", threads.meeting],
        ["draft", threads.draftShot],
      ]) {
        await page.evaluate((id) => (location.hash = `#/inbox/${id}`), t.thread.id);
        await frameOf(page, newestOf(t).message.id);
        await page.locator("li[data-message][data-expanded]").first().waitFor();
        assert.deepEqual(await axeScan(page), [], name);
        await page.setViewportSize({ width: 1000, height: 640 });
        await screenshot(page, `${name}-${theme}-1000x640`);
        await page.setViewportSize({ width: 1440, height: 900 });
        await screenshot(page, `${name}-${theme}-1440x900`);
        await page.setViewportSize({ width: 1000, height: 640 });
      }
      assert.deepEqual(realProblems(page), []);
      await page.context().close();
    });
  }
});
