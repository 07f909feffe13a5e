// Hostile mail, stored the way synced mail is (the seeding tool writes it
// through the sync engine's storing path and its sanitiser), opened in the
// conversation pane: nothing runs but the frame's own script, nothing is
// fetched from anywhere but the page's host, nothing navigates, no dialog
// opens, and the frame cannot reach the page or the bridge.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launchBrowser, makeProfile, missing, openPage, seed, startHost } from "./harness.mjs";

const skip = missing();

describe("thread view safety", { skip: skip || false }, () => {
  let profile, host, browser;
  const hostile = new Map(); // subject -> thread id

  before(async () => {
    profile = makeProfile();
    await seed(profile, ["--messages", "800", "--now", "2026-12-01T10:00:00Z"]);
    host = await startHost(profile);
    browser = await launchBrowser();
    const sidebar = await host.call("Mailbox.Sidebar");
    for (const a of sidebar.accounts) {
      for (const f of a.folders.filter((f) => f.role === "inbox" || f.role === "spam")) {
        for (const row of await host.call("Threads.List", { folder_id: f.id, all_inboxes: false, limit: 2000 })) {
          if (/canary/.test(row.subject) && !hostile.has(row.subject)) hostile.set(row.subject, row.id);
        }
      }
    }
    assert.ok(hostile.size >= 7, `every kind of hostile mail is seeded: ${[...hostile.keys()].join("; ")}`);
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    profile?.remove();
  });

  it("opens every hostile message without effect", async () => {
    const page = await openPage(browser, host, { path: "#/inbox", width: 1280, height: 900 });
    const origin = new URL(host.url).origin;
    const dialogs = [];
    const outside = [];
    const opened = [];
    const navigations = [];
    page.on("dialog", (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    await page.context().route("**/*", (route) => {
      const url = route.request().url();
      if (url.startsWith(origin) || url.startsWith("data:") || url.startsWith("about:")) return route.continue();
      outside.push(url);
      return route.abort();
    });
    await page.route("**/api/call", (route) => {
      const body = route.request().postDataJSON();
      if (body.method === "Settings.OpenExternalURL") {
        opened.push(body.args[0]);
        return route.fulfill({ json: null });
      }
      // The program may fetch remote images only once they are allowed.
      if (body.method === "Threads.FetchRemoteImage") outside.push(`program fetch ${body.args[0]}`);
      return route.continue();
    });
    page.on("framenavigated", (frame) => {
      if (frame !== page.mainFrame() && frame.url() !== "about:srcdoc") navigations.push(frame.url());
    });

    for (const [subject, id] of hostile) {
      await page.evaluate((tid) => (location.hash = `#/inbox/${tid}`), id);
      const handle = await page.waitForSelector(`section[data-thread-id="${id}"] iframe[data-message-frame]`);
      const frame = await handle.contentFrame();
      await frame.waitForSelector("#varlo-message-root");
      // The frame reported its height: its script ran to the end.
      await page.waitForFunction((el) => el.style.height !== "160px", handle);

      const inside = await frame.evaluate(() => {
        let parentReachable;
        try {
          parentReachable = parent.document !== null;
        } catch {
          parentReachable = false;
        }
        return {
          origin: self.origin,
          title: document.title,
          scripts: [...document.scripts].map((s) => s.hasAttribute("nonce")),
          frames: document.querySelectorAll("iframe, frame, object, embed").length,
          handlers: [...document.querySelectorAll("*")].flatMap((el) =>
            [...el.attributes].filter((a) => /^on/i.test(a.name)).map((a) => a.name),
          ),
          parentReachable,
          policy: document.querySelector("meta[http-equiv]")?.getAttribute("content"),
        };
      });
      assert.equal(inside.origin, "null", subject);
      assert.equal(inside.title, "", subject);
      assert.deepEqual(inside.scripts, [true], `${subject}: only the frame's own script`);
      assert.equal(inside.frames, 0, subject);
      assert.deepEqual(inside.handlers, [], subject);
      assert.equal(inside.parentReachable, false, subject);
      assert.match(inside.policy, /^default-src 'none'; img-src data: cid:; style-src 'unsafe-inline'; script-src 'nonce-[0-9a-f-]{36}';$/);

      // Every link, clicked: only http, https and mailto leave, through
      // the program, and the frame stays where it is.
      for (const link of await frame.$$("a")) {
        await link.click({ force: true, noWaitAfter: true, timeout: 2_000 }).catch(() => undefined);
      }
      for (const button of await frame.$$("button:not(#varlo-quote-toggle), input[type=submit]")) {
        await button.click({ force: true, noWaitAfter: true, timeout: 2_000 }).catch(() => undefined);
      }
      await frame.hover("#varlo-message-root").catch(() => undefined);
      assert.equal(await frame.evaluate(() => location.href), "about:srcdoc", subject);
      assert.equal(await page.title(), "Varlo", subject);
    }
    // Let any late timer or refresh fire before the final tally.
    await page.waitForTimeout(500);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(outside, [], "no request left for an address the page does not allow");
    assert.deepEqual(navigations, []);
    for (const url of opened) assert.match(url, /^(https?:\/\/|mailto:)/, "only web and mail links open");
    assert.ok(opened.includes("https://good.example/ok"), `a good link opens: ${opened.join(" ")}`);
    assert.deepEqual(
      page.problems.filter((p) => !/Refused to|Content Security Policy|sandboxed and lacks the 'allow-same-origin'/.test(p)),
      [],
    );
    await page.context().close();
  });
});
