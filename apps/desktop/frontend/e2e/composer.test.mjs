// The composer against a real mail server: an IMAP account on Dovecot that
// sends through Postfix into Dovecot again, so a sent message arrives in a
// real mailbox and a pushed draft in the server's Drafts.
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { axeScan, deliverLmtp, launchBrowser, makeProfile, missing, screenshot, startDovecot, startHost, startPostfix, until } from "./harness.mjs";

const skip = missing();

// Messages in a user's maildir folders whose name matches (and whose text
// holds `needle`, when given).
function maildirCount(dovecot, user, folder, needle) {
  const root = join(dovecot.dir, "mail", user);
  if (!existsSync(root)) return 0;
  let n = 0;
  const walk = (dir, name) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      if (!entry.isDirectory()) continue;
      const path = join(dir, entry.name);
      if (entry.name === "cur" || entry.name === "new") {
        if (!folder.test(name)) continue;
        for (const file of readdirSync(path)) if (!needle || readFileSync(join(path, file), "latin1").includes(needle)) n++;
      } else if (entry.name !== "tmp") walk(path, entry.name);
    }
  };
  walk(root, "INBOX");
  return n;
}

describe("composer", { skip: skip || false }, () => {
  let profile, host, browser, dovecot, postfix, ann, page;
  before(async () => {
    const started = Date.now();
    profile = makeProfile();
    dovecot = await startDovecot(["--delivery", "--user", "ann:correct-horse", "--user", "bob:battery-staple"]);
    postfix = await startPostfix(dovecot);
    profile.env.SSL_CERT_FILE = dovecot.CA_FILE;
    // The program may fetch remote images from loopback here, so a test's
    // image server hears whatever the program asks of it.
    host = await startHost(profile, { services: { remote_images_from_loopback: true } });
    const server = { host: "127.0.0.1", port: Number(dovecot.IMAPS_PORT), security: "tls", username: "ann" };
    ann = await host.call("Accounts.AddImap", {
      email: "ann@example.test",
      password: "correct-horse",
      smtp_password: "",
      settings: { imap: server, smtp: { ...server, port: Number(postfix.STARTTLS_PORT), security: "starttls" } },
    });
    await until("ann's folders", async () =>
      (await host.call("Mailbox.Sidebar")).accounts.some((a) => a.account.id === ann.id && a.folders.some((f) => f.role === "drafts")),
    );
    browser = await launchBrowser();
    console.log(`# ready in ${Date.now() - started} ms`);
  });
  after(async () => {
    await page?.context().close();
    await browser?.close();
    await host?.stop();
    await postfix?.stop();
    await dovecot?.stop();
    profile?.remove();
  });

  // A page on ann's inbox whose bound calls are counted by method.
  const open = async (options = {}) => {
    await page?.context().close();
    const sidebar = await host.call("Mailbox.Sidebar");
    const inbox = sidebar.accounts.find((a) => a.account.id === ann.id).folders.find((f) => f.role === "inbox");
    const context = await browser.newContext({ viewport: { width: options.width ?? 1000, height: options.height ?? 640 }, colorScheme: options.theme ?? "light" });
    await context.addInitScript((t) => localStorage.setItem("varlo.theme", t), options.theme ?? "light");
    page = await context.newPage();
    page.problems = [];
    page.on("pageerror", (err) => page.problems.push(`page error: ${err.message}`));
    page.on("console", (msg) => {
      if (/Content Security Policy|Refused to/i.test(msg.text())) page.problems.push(msg.text());
    });
    // Each bound call's method, read from the start of its body (a routed
    // request would copy every attachment through the test process).
    await context.addInitScript(() => {
      window.__calls = [];
      const original = window.fetch.bind(window);
      const method = (text) => /^\{"method":"([^"]+)"/.exec(text)?.[1] ?? "?";
      window.fetch = (url, init) => {
        if (String(url).endsWith("/api/call")) {
          // A call carrying a file's base64 has a Blob for its body.
          const body = init?.body;
          if (typeof body === "string") window.__calls.push(method(body.slice(0, 200)));
          else if (body instanceof Blob) window.__calls.push(body.slice(0, 200).text().then(method));
        }
        return original(url, init);
      };
    });
    if (options.clock) await page.clock.install({ time: new Date("2026-12-01T10:00:00Z") });
    await page.goto(`${host.url}#/f/${inbox.id}`);
    await page.getByRole("button", { name: "New message" }).waitFor();
    return page;
  };
  const count = async (method) => (await page.evaluate(() => Promise.all(window.__calls))).filter((m) => m === method).length;
  const dialog = () => page.getByRole("dialog", { name: "New message" });
  const body = () => dialog().getByRole("textbox", { name: "Message body" });
  const newMessage = async () => {
    await page.getByRole("button", { name: "New message" }).click();
    await body().waitFor();
  };
  const to = () => dialog().getByRole("combobox", { name: "To" }).or(dialog().getByLabel("To", { exact: true }));

  it("saves once after the typing pause, not when the text is restored, and a new draft closed untouched leaves nothing", async () => {
    await open({ clock: true });
    await newMessage();
    await body().click();
    // From here the page's time moves only when the test says so.
    await page.clock.pauseAt(new Date("2026-12-01T10:01:00Z"));
    await page.keyboard.type("Hello");
    await page.clock.runFor(1000);
    await page.keyboard.type(" there");
    await page.clock.runFor(1799);
    assert.equal(await count("Compose.SaveDraft"), 0);
    await page.clock.runFor(1);
    await until("the save", async () => (await count("Compose.SaveDraft")) === 1);
    await dialog().getByText(/^Saved at /).waitFor();
    // Typed and taken back within the pause: the text is the saved one.
    await page.keyboard.type("!");
    await page.keyboard.press("Backspace");
    await page.clock.runFor(5000);
    assert.equal(await count("Compose.SaveDraft"), 1);
    await dialog().getByRole("button", { name: "Discard" }).click();
    await dialog().waitFor({ state: "detached" });

    await newMessage();
    const drafts = () => host.call("Mailbox.Sidebar").then((s) => s.accounts.find((a) => a.account.id === ann.id).folders.find((f) => f.role === "drafts"));
    await page.keyboard.press("Escape");
    await dialog().waitFor({ state: "detached" });
    await until("the discard", async () => (await count("Compose.Discard")) === 2);
    // The dialog goes at once; the discards finish behind it.
    await until("no draft left", async () => (await drafts()).total_count === 0);
    assert.equal(await count("Compose.PushDraft"), 0);
    assert.equal(maildirCount(dovecot, "ann", /Drafts/i), 0);
    assert.deepEqual(page.problems, []);
  });

  // The inbox and the row of a message just delivered to ann, once a pass
  // has synced it.
  const syncedInboxRow = async (subject) => {
    await host.call("Network.RefreshAll");
    const sidebar = await host.call("Mailbox.Sidebar");
    const inbox = sidebar.accounts.find((a) => a.account.id === ann.id).folders.find((f) => f.role === "inbox");
    let row;
    await until("the message synced", async () => {
      row = (await host.call("Threads.List", { folder_id: inbox.id, all_inboxes: false, limit: 50 })).find((r) => r.subject === subject);
      return Boolean(row);
    }, 30_000);
    return { inbox, row };
  };
  const draftsFolder = async () =>
    (await host.call("Mailbox.Sidebar")).accounts.find((a) => a.account.id === ann.id).folders.find((f) => f.role === "drafts");
  const openFromDrafts = async (subject) => {
    const drafts = await draftsFolder();
    await until("the draft in Drafts", async () =>
      (await host.call("Threads.List", { folder_id: drafts.id, all_inboxes: false, limit: 50 })).some((r) => r.subject === subject),
    );
    await page.evaluate((id) => (location.hash = `#/f/${id}`), drafts.id);
    await page.getByText(subject).first().click();
    await body().waitFor();
  };

  it("keeps typed text when the window closes and when the page dies after the last autosave", async () => {
    await open({ clock: true });
    await newMessage();
    await dialog().getByLabel("Subject").fill("Kept through a crash");
    await body().click();
    await page.keyboard.type("First part");
    await page.keyboard.press("Control+s");
    await dialog().waitFor({ state: "detached" });
    await openFromDrafts("Kept through a crash");
    await page.clock.pauseAt(new Date(Date.now() + 60_000));
    await body().click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type(", typed just before closing");
    // What the shell calls before the program closes, inside the pause.
    const saves = await count("Compose.SaveDraft");
    await page.evaluate(() => window.varloFlushDrafts());
    assert.equal(await count("Compose.SaveDraft"), saves + 1);
    await page.keyboard.type(", and a little more");
    await page.clock.runFor(1800);
    await until("the autosave", async () => (await count("Compose.SaveDraft")) === saves + 2);
    await dialog().getByText(/^Saved at /).waitFor();
    // The page goes away without a word, as a crashed web process would.
    await page.context().close();
    page = null;

    await open();
    await openFromDrafts("Kept through a crash");
    await body().getByText("First part, typed just before closing, and a little more").waitFor();
    await dialog().getByRole("button", { name: "Discard" }).click();
    await dialog().waitFor({ state: "detached" });
    assert.deepEqual(page.problems, []);

    // A new message that dies before its first push is still found in Drafts.
    await open({ clock: true });
    await newMessage();
    await page.clock.pauseAt(new Date("2026-12-01T10:01:00Z"));
    await dialog().getByLabel("Subject").fill("Never pushed");
    await body().click();
    await page.keyboard.type("Written in the first seconds");
    await page.clock.runFor(1800);
    await until("the autosave", async () => (await count("Compose.SaveDraft")) === 1);
    await dialog().getByText(/^Saved at /).waitFor();
    assert.equal(await count("Compose.PushDraft"), 0);
    await page.context().close();
    page = null;

    await open();
    await openFromDrafts("Never pushed");
    await body().getByText("Written in the first seconds").waitFor();
    await dialog().getByRole("button", { name: "Discard" }).click();
    await dialog().waitFor({ state: "detached" });
    const drafts = await draftsFolder();
    await until("the listing gone", async () =>
      (await host.call("Threads.List", { folder_id: drafts.id, all_inboxes: false, limit: 50 })).every((r) => r.subject !== "Never pushed"),
    );
    assert.deepEqual(page.problems, []);
  });

  it("puts a saved draft into the server's Drafts", async () => {
    await open();
    await newMessage();
    await dialog().getByLabel("Subject").fill("Plans for Friday");
    await body().click();
    await page.keyboard.type("Shall we meet at noon?");
    await page.keyboard.press("Control+s");
    await dialog().waitFor({ state: "detached" });
    assert.equal(await count("Compose.PushDraft"), 1);
    await until("the draft on the server", () => maildirCount(dovecot, "ann", /Drafts/i, "Subject: Plans for Friday") === 1, 30_000);
  });

  it("sends to a real mailbox once", async () => {
    await open();
    const before = maildirCount(dovecot, "bob", /^INBOX$/);
    await newMessage();
    await dialog().getByLabel("Subject").fill("Lunch");
    await body().click();
    await page.keyboard.type("See you there.");
    // The address typed last becomes a chip before the send.
    await to().fill("bob@example.test");
    await to().press("Control+Enter");
    await dialog().waitFor({ state: "detached" });
    assert.equal(await count("Compose.Send"), 1);
    await until("the delivery", () => maildirCount(dovecot, "bob", /^INBOX$/) === before + 1, 40_000);
    // Nothing further comes after the first.
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(maildirCount(dovecot, "bob", /^INBOX$/), before + 1);
    assert.deepEqual(page.problems, []);
  });

  // Sends a message written in a fresh composer; the page's clock stops at
  // the send, so the undo window stays open for as long as the test needs.
  const sendOne = async (subject) => {
    await newMessage();
    await to().fill("bob@example.test");
    await dialog().getByLabel("Subject").fill(subject);
    await body().click();
    await page.keyboard.type("Text of " + subject);
    await page.clock.pauseAt(new Date(Date.now() + 60_000));
    await page.keyboard.press("Control+Enter");
    await dialog().waitFor({ state: "detached" });
    await toast().getByText("Message sent").waitFor();
  };
  const toast = () => page.getByTestId("toast");

  it("takes a send back within the window and reopens its draft, into the tabs while another composer is open", async () => {
    await open({ clock: true });
    await sendOne("Take me back");
    await page.keyboard.press("Control+z");
    await toast().getByText("Sending undone").waitFor();
    await body().waitFor();
    assert.equal(await dialog().getByLabel("Subject").inputValue(), "Take me back");
    await dialog().getByRole("button", { name: "Discard" }).click();
    await dialog().waitFor({ state: "detached" });

    await sendOne("Second thoughts");
    await newMessage();
    // The toast stays reachable beside the open composer.
    await toast().getByRole("button", { name: /^Undo/ }).dispatchEvent("click");
    const tabs = page.getByRole("navigation", { name: "Minimized drafts" });
    await tabs.getByRole("button", { name: "Second thoughts", exact: true }).waitFor();
    assert.equal(await dialog().getByLabel("Subject").inputValue(), "");
    await dialog().getByRole("button", { name: "Discard" }).click();
    await tabs.getByRole("button", { name: "Second thoughts", exact: true }).click();
    await dialog().getByRole("button", { name: "Discard" }).click();
    await dialog().waitFor({ state: "detached" });
    assert.deepEqual(page.problems, []);
  });

  it("says it is too late once the message has gone", async () => {
    await open({ clock: true });
    const before = maildirCount(dovecot, "bob", /^INBOX$/);
    await sendOne("Gone already");
    await until("the delivery", () => maildirCount(dovecot, "bob", /^INBOX$/) === before + 1, 40_000);
    await page.keyboard.press("Control+z");
    await toast().getByText("Too late to undo, the message is sent").waitFor();
    assert.equal(await dialog().count(), 0);
  });

  it("attaches files one by one and stops a batch at the first failure; pasted images go inline, a pasted PDF becomes a chip", async () => {
    await open();
    await newMessage();
    const dir = profile.home;
    const small = join(dir, "notes.txt");
    const big = join(dir, "huge.bin");
    const third = join(dir, "later.txt");
    writeFileSync(small, "hello");
    writeFileSync(big, Buffer.alloc(26_214_401, 1));
    writeFileSync(third, "later");
    await dialog().locator('input[type="file"]').setInputFiles([small, big, third]);
    await dialog().getByRole("alert").filter({ hasText: "compose: attachment is larger than 25 MB" }).waitFor({ timeout: 90_000 }).catch(async (e) => {
      await screenshot(page, "attach-failure");
      throw e;
    });
    assert.equal(await dialog().getByRole("button", { name: /^notes\.txt, 5 B$/ }).count(), 1);
    assert.equal(await dialog().getByRole("button", { name: /^later\.txt/ }).count(), 0);
    // The file over the limit never travels to the program.
    assert.equal(await count("Compose.AddAttachment"), 1);

    // A screenshot taller than the limit, and a PDF, pasted into the body.
    await body().click();
    await page.evaluate(async () => {
      const canvas = document.createElement("canvas");
      canvas.width = 1000;
      canvas.height = 3200;
      canvas.getContext("2d").fillRect(0, 0, 10, 10);
      const png = await new Promise((r) => canvas.toBlob(r, "image/png"));
      const paste = (file) => {
        const data = new DataTransfer();
        data.items.add(file);
        document.querySelector(".ProseMirror").dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      };
      paste(new File([png], "shot.png", { type: "image/png" }));
      paste(new File(["%PDF-1.4\n%%EOF\n"], "report.pdf", { type: "application/pdf" }));
    });
    const img = body().locator("img");
    await img.waitFor();
    const size = await img.evaluate((el) => new Promise((r) => (el.complete ? r([el.naturalWidth, el.naturalHeight]) : el.addEventListener("load", () => r([el.naturalWidth, el.naturalHeight])))));
    assert.deepEqual(size, [500, 1600]);
    assert.match(await img.getAttribute("src"), /^data:image\/png;base64,/);
    await dialog().getByRole("button", { name: /^report\.pdf, / }).waitFor();
    await screenshot(page, "composer-attachments-light");
    await dialog().getByRole("button", { name: "Discard" }).click();
    await dialog().waitFor({ state: "detached" });
    assert.deepEqual(page.problems, []);
  });

  it("minimises drafts to tabs and opens them again", async () => {
    // A signature is plain text: one with angle brackets shows as typed, and
    // a draft holding nothing else is still an empty message.
    await host.call("Settings.SetSignature", ann.id, "-- \nAnn <ann@example.test>");
    await open();
    await newMessage();
    await dialog().getByLabel("Subject").fill("First tab");
    await dialog().getByRole("button", { name: "Minimize" }).click();
    await dialog().waitFor({ state: "detached" });
    await newMessage();
    await until("the signature as typed", async () => (await body().innerText()).replace(/\s*\n\s*/g, "\n").trim() === "--\nAnn <ann@example.test>");
    assert.equal(await body().locator("a, b, strong").count(), 0);
    await dialog().getByRole("button", { name: "Minimize" }).click();
    const tabs = page.getByRole("navigation", { name: "Minimized drafts" });
    await tabs.getByRole("button", { name: "First tab", exact: true }).waitFor();
    await tabs.getByRole("button", { name: "Empty message", exact: true }).waitFor();
    for (const theme of ["light", "dark"]) {
      await page.evaluate((dark) => document.documentElement.classList.toggle("dark", dark), theme === "dark");
      assert.deepEqual(await axeScan(page), []);
      await screenshot(page, `composer-tabs-${theme}`);
    }
    // An untouched new draft closed from its tab is discarded.
    const discards = await count("Compose.Discard");
    await tabs.getByRole("button", { name: "Close Empty message" }).click();
    await until("the discard", async () => (await count("Compose.Discard")) === discards + 1);
    await tabs.getByRole("button", { name: "First tab", exact: true }).click();
    await body().waitFor();
    assert.equal(await dialog().getByLabel("Subject").inputValue(), "First tab");
    assert.equal(await page.getByRole("navigation", { name: "Minimized drafts" }).count(), 0);
    await dialog().getByRole("button", { name: "Discard" }).click();
    await host.call("Settings.SetSignature", ann.id, "");
    assert.deepEqual(page.problems, []);
  });

  it("quotes a message's remote images without asking their server while images are hidden, and leaves no draft behind", async () => {
    // The images' server, on loopback: it must hear nothing from the page.
    const heard = [];
    const images = createServer((req, res) => {
      heard.push(req.url);
      res.writeHead(200, { "content-type": "image/gif" }).end();
    });
    await new Promise((r) => images.listen(0, "127.0.0.1", r));
    const base = `http://127.0.0.1:${images.address().port}`;
    try {
      await deliverLmtp(
        dovecot.LMTP_PORT,
        "news@example.test",
        "ann@example.test",
        [
          "From: News <news@example.test>",
          "To: <ann@example.test>",
          "Subject: Our offers",
          "Date: Tue, 1 Dec 2026 08:00:00 +0000",
          "Message-ID: <offers-1@example.test>",
          "MIME-Version: 1.0",
          "Content-Type: text/html; charset=utf-8",
          "",
          `<p>Hello Ann</p><img src="${base}/open.gif?u=ann%40example.test" width="1" height="1"><p><img src="${base}/logo.png" alt="News logo"></p>`,
          `<table><tr><td style="background-image:url('${base}/bg.png')"><img src="//127.0.0.1:${images.address().port}/relative.png"></td></tr></table>`,
        ].join("\n"),
      );
      const { inbox, row } = await syncedInboxRow("Our offers");
      const draftCount = async () => (await draftsFolder()).total_count;
      const draftsBefore = await draftCount();

      for (const theme of ["light", "dark"]) {
        await open({ theme });
        // Refusals in the top page, where the composer lives; the message
        // frame's own (its hidden images) are its business.
        const refusedAbove = [];
        page.on("console", (msg) => {
          if (/Content Security Policy|Refused to/i.test(msg.text()) && !/^about:srcdoc/.test(msg.location().url)) refusedAbove.push(`${msg.location().url}: ${msg.text()}`);
        });
        await page.evaluate((path) => (location.hash = path), `#/f/${inbox.id}/${row.id}`);
        await page.getByRole("region", { name: "Remote images" }).getByText("Images are hidden").waitFor();
        for (const [how, subject] of [
          ["r", "Re: Our offers"],
          ["f", "Fwd: Our offers"],
        ]) {
          await page.locator("section[aria-label=Conversation] h1").click();
          await page.keyboard.press(how);
          await body().waitFor();
          assert.equal(await dialog().getByLabel("Subject").inputValue(), subject);
          await body().getByRole("img", { name: "Image not shown: News logo" }).waitFor();
          assert.equal(await body().locator("img").count(), 0);
          if (how === "r") {
            // The quote reads as a quote: the base styles strip its mark.
            const bar = await body().locator("blockquote").first().evaluate((q) => getComputedStyle(q).borderLeftWidth);
            assert.notEqual(bar, "0px");
            await screenshot(page, `composer-reply-hidden-images-${theme}`);
            await page.setViewportSize({ width: 800, height: 560 });
            await screenshot(page, `composer-reply-hidden-images-${theme}-small`);
            await page.setViewportSize({ width: 1000, height: 640 });
          }
          // Closed untouched: nothing stays, here or on the server.
          await page.keyboard.press("Escape");
          await dialog().waitFor({ state: "detached" });
        }
        assert.equal(await count("Threads.FetchRemoteImage"), 0);
        assert.deepEqual(heard, [], "the images' server heard nothing");
        assert.deepEqual(refusedAbove, []);
        // The test's own theme script runs in the sandboxed message frame too.
        assert.deepEqual(page.problems.filter((p) => !/sandboxed and lacks the 'allow-same-origin'|Content Security Policy/.test(p)), []);
      }
      await until("no draft left", async () => (await draftCount()) === draftsBefore);
      assert.equal(maildirCount(dovecot, "ann", /Drafts/i, "Our offers"), 0);
    } finally {
      await new Promise((r) => images.close(r));
    }
  });

  it("quotes a message's remote images once the user showed them, as copies the program fetched", async () => {
    const heard = [];
    const gif = Buffer.from("R0lGODlhAQABAIAAAAAAAP///ywAAAAAAQABAAACAUwAOw==", "base64");
    const images = createServer((req, res) => {
      heard.push(req.url);
      res.writeHead(200, { "content-type": "image/gif" }).end(gif);
    });
    await new Promise((r) => images.listen(0, "127.0.0.1", r));
    const base = `http://127.0.0.1:${images.address().port}`;
    try {
      await deliverLmtp(
        dovecot.LMTP_PORT,
        "shop@example.test",
        "ann@example.test",
        [
          "From: Shop <shop@example.test>",
          "To: <ann@example.test>",
          "Subject: Our pictures",
          "Date: Tue, 1 Dec 2026 09:00:00 +0000",
          "Message-ID: <pictures-1@example.test>",
          "MIME-Version: 1.0",
          "Content-Type: text/html; charset=utf-8",
          "",
          `<p>Hello Ann</p><p><img src="${base}/logo.gif" alt="Shop logo" width="40" height="40"></p>`,
        ].join("\n"),
      );
      const { inbox, row } = await syncedInboxRow("Our pictures");

      await open();
      // Refusals in the top page, where the composer lives; the message
      // frame's own are its business.
      const refusedAbove = [];
      page.on("console", (msg) => {
        if (/Content Security Policy|Refused to/i.test(msg.text()) && !/^about:srcdoc/.test(msg.location().url)) refusedAbove.push(`${msg.location().url}: ${msg.text()}`);
      });
      await page.evaluate((path) => (location.hash = path), `#/f/${inbox.id}/${row.id}`);
      await page.getByRole("region", { name: "Remote images" }).getByRole("button", { name: "Show images" }).click();
      await until("the message's own copy", async () => heard.length > 0);
      await page.locator("section[aria-label=Conversation] h1").click();
      await page.keyboard.press("r");
      await body().waitFor();
      const picture = body().getByRole("img", { name: "Shop logo" });
      await picture.waitFor();
      await until("the quote's picture drawn", () => picture.evaluate((i) => i.complete && i.naturalWidth > 0));
      assert.equal(await body().getByRole("img", { name: /^Image not shown/ }).count(), 0);
      // What the image server gave, as the program's copy: the page itself
      // never asked that server.
      assert.equal(await picture.getAttribute("src"), `data:image/gif;base64,${gif.toString("base64")}`);
      assert.deepEqual([...new Set(heard)], ["/logo.gif"]);
      assert.ok((await count("Threads.FetchRemoteImage")) > 0);
      await page.keyboard.press("Escape");
      await dialog().waitFor({ state: "detached" });
      assert.deepEqual(refusedAbove, []);
      // The test's own theme script runs in the sandboxed message frame too.
      assert.deepEqual(page.problems.filter((p) => !/sandboxed and lacks the 'allow-same-origin'|Content Security Policy/.test(p)), []);
    } finally {
      await new Promise((r) => images.close(r));
    }
  });

  // The draft the `compose` parameter names, or null.
  const openDraftId = async () => /[?&]compose=(?:%22|")?([^%&"]+)/.exec(await page.evaluate(() => location.hash))?.[1] ?? null;

  it("never leaves a draft unseen: a second new message, a reload with a draft open, a draft that is gone", async () => {
    await open();
    const draftsBefore = (await draftsFolder()).total_count;
    await newMessage();
    await dialog().getByLabel("Subject").fill("First of two");
    const first = await openDraftId();
    assert.ok(first);
    // A second new message: the first, written in, steps aside into a tab.
    await page.keyboard.press("Control+n");
    await until("the second composer", async () => ![first, null].includes(await openDraftId()));
    await body().waitFor();
    // The tab is there under the second composer, which keeps everything
    // behind it out of the accessibility tree while it is open.
    const tab = (options = {}) =>
      page.getByRole("navigation", { name: "Minimized drafts", ...options }).getByRole("button", { name: "First of two", exact: true, ...options });
    await tab({ includeHidden: true }).waitFor();
    assert.equal(await dialog().getByLabel("Subject").inputValue(), "");
    // An untouched one steps aside by going, as closing it would.
    const second = await openDraftId();
    await page.keyboard.press("Control+n");
    await until("the third composer", async () => ![second, null].includes(await openDraftId()));
    await body().waitFor();
    await until("the untouched draft discarded", async () => (await count("Compose.Discard")) === 1);
    await dialog().getByRole("button", { name: "Discard" }).click();
    await dialog().waitFor({ state: "detached" });
    await tab().waitFor();

    // A reload with a draft open opens it again rather than waiting.
    await page.evaluate((id) => (location.hash = `${location.hash.split("?")[0]}?compose=%22${id}%22`), first);
    await body().waitFor();
    assert.equal(await dialog().getByLabel("Subject").inputValue(), "First of two");
    await page.reload();
    await body().waitFor();
    assert.equal(await dialog().getByLabel("Subject").inputValue(), "First of two");
    await dialog().getByRole("button", { name: "Discard" }).click();
    await dialog().waitFor({ state: "detached" });
    // A draft that is gone says so, and Escape leaves.
    await page.evaluate((id) => (location.hash = `${location.hash.split("?")[0]}?compose=%22${id}%22`), first);
    await dialog().getByText("This draft couldn't be opened.", { exact: false }).waitFor();
    await page.keyboard.press("Escape");
    await dialog().waitFor({ state: "detached" });
    await until("no draft left", async () => (await draftsFolder()).total_count === draftsBefore);
    assert.deepEqual(page.problems, []);
  });

  it("keeps what was written when the composer falls over, brings it back on Try again, and opens it again with the last saved text", async () => {
    const errorLines = () =>
      readFileSync(host.logFile, "utf8")
        .split("\n")
        .filter((l) => l.includes("screen error in composer:"));
    const logged = errorLines().length;
    for (const [theme, width, height] of [
      ["light", 1000, 640],
      ["dark", 800, 560],
    ]) {
      await open({ theme, width, height });
      await newMessage();
      const subject = `Kept through a fall ${theme}`;
      await dialog().getByLabel("Subject").fill(subject);
      await body().click();
      await page.keyboard.type("Written before the fall.");
      const id = await openDraftId();
      // A tool that rewrites the page under the composer (page translators
      // wrap text in <font>) moves a row out of the place the composer drew
      // it in, so the composer's next change to that row throws inside it.
      await dialog().getByRole("button", { name: "Cc", exact: true }).click();
      await dialog().getByRole("combobox", { name: "Cc" }).waitFor();
      await page.evaluate(() => {
        const row = [...document.querySelectorAll('[role="dialog"] label')].find((l) => l.textContent === "Cc").parentElement;
        const wrapper = document.createElement("font");
        row.replaceWith(wrapper);
        wrapper.append(row);
      });
      await dialog().getByRole("button", { name: "Cc", exact: true }).click();
      const fallback = dialog().getByRole("alert").filter({ hasText: "This message couldn't be shown. What you wrote is saved." });
      await fallback.waitFor();
      assert.equal(await page.getByText("Something went wrong").count(), 0);
      // The window behind the dialog is still drawn (hidden from the
      // accessibility tree only while the dialog is open).
      await page.getByRole("button", { name: "New message", includeHidden: true }).waitFor({ state: "attached" });
      assert.deepEqual(await axeScan(page), [], theme);
      await screenshot(page, `composer-fallback-${theme}`);

      // What was typed a moment before is saved, though no pause passed.
      await until("the text saved", async () => {
        const saved = await host.call("Compose.GetDraft", id);
        return saved.subject === subject && saved.html.includes("Written before the fall.");
      });
      await until("the error in the program's log", async () => errorLines().length > logged);

      await fallback.getByRole("button", { name: "Try again" }).click();
      await body().waitFor();
      assert.equal(await dialog().getByLabel("Subject").inputValue(), subject);
      assert.match(await body().innerText(), /Written before the fall\./);
      await body().click();
      await page.keyboard.press("Control+End");
      await page.keyboard.type(" And after it.");
      await page.keyboard.press("Escape");
      await dialog().waitFor({ state: "detached" });

      await openFromDrafts(subject);
      assert.equal(await dialog().getByLabel("Subject").inputValue(), subject);
      assert.match(await body().innerText(), /Written before the fall\. And after it\./);
      await dialog().getByRole("button", { name: "Discard" }).click();
      await dialog().waitFor({ state: "detached" });
      assert.deepEqual(page.problems, []);
    }
    assert.equal(errorLines().length, logged + 2, "each fall logged once");
  });

  it("draws its own caret at the selection and gives way to the system caret while an input method composes", async () => {
    // The drawn caret and the selection's own box (a collapsed range in a
    // text node measures where the system caret would stand), two frames on.
    const measure = () =>
      page.evaluate(
        () =>
          new Promise((done) =>
            requestAnimationFrame(() =>
              requestAnimationFrame(() => {
                const caret = document.querySelector(".composer-caret");
                const sel = getSelection();
                const at = sel.getRangeAt(0).getBoundingClientRect();
                const box = caret.getBoundingClientRect();
                done({
                  shown: caret.checkVisibility(),
                  x: box.left + box.width / 2,
                  top: box.top,
                  height: box.height,
                  at: { x: at.left, top: at.top, height: at.height, text: sel.anchorNode.nodeType === Node.TEXT_NODE },
                  color: getComputedStyle(document.querySelector(".ProseMirror")).caretColor,
                  blink: getComputedStyle(caret).animationName,
                });
              }),
            ),
          ),
      );
    const near = (m) => m.shown && m.at.text && Math.abs(m.x - m.at.x) <= 1.5 && Math.abs(m.top - m.at.top) <= 1 && Math.abs(m.height - m.at.height) <= 1;
    // The selection reaches the editor a task after the key, so a check
    // waits for the frame that follows it.
    const settled = async (what, ok) => {
      let last;
      try {
        return await until(what, async () => ((last = await measure()), ok(last) ? last : null), 5000);
      } catch {
        assert.fail(`${what}: ${JSON.stringify(last)}`);
      }
    };
    const atSelection = (what) => settled(what, near);
    const hidden = (what) => settled(what, (m) => !m.shown);
    const transparent = "rgba(0, 0, 0, 0)";

    for (const theme of ["light", "dark"]) {
      await open({ theme });
      await newMessage();
      await body().click();
      await page.keyboard.type("Hello caret");
      await atSelection(`${theme}, typed`);
      await page.keyboard.press("Enter");
      await page.keyboard.type("A second line in the body.");
      await page.evaluate(() => document.addEventListener("keydown", () => (window.__lastKey = performance.now()), true));
      await page.keyboard.press("ArrowUp");
      // Solid while keys come (the check holds only within the rest).
      const [blink, since] = await page.evaluate(() => [getComputedStyle(document.querySelector(".composer-caret")).animationName, performance.now() - window.__lastKey]);
      if (since < 400) assert.equal(blink, "none");
      const typed = await atSelection(`${theme}, after an arrow key`);
      assert.equal(typed.color, transparent);
      await screenshot(page, `composer-caret-${theme}`);
      if (theme === "light") await caretFollows(typed);
      await dialog().getByRole("button", { name: "Discard" }).click();
      await dialog().waitFor({ state: "detached" });
      assert.deepEqual(page.problems, []);
    }

    async function caretFollows(typed) {
      // Blinking once the keys rest, never for someone who asked for less
      // motion.
      await settled("blinking at rest", (m) => m.blink === "caret-blink");
      await page.emulateMedia({ reducedMotion: "reduce" });
      assert.equal((await measure()).blink, "none");
      await page.emulateMedia({ reducedMotion: "no-preference" });

      // An empty paragraph: at the line's start, below the text above.
      await page.keyboard.press("End");
      await page.keyboard.press("Enter");
      await settled("in an empty paragraph", (m) => m.shown && m.top >= typed.top + typed.height && Math.abs(m.height - typed.height) <= 1);
      // Far down a long body, with the body scrolled back to the top.
      for (let i = 0; i < 40; i++) await page.keyboard.press("Enter");
      await page.keyboard.type("At the bottom");
      await body().evaluate((el) => (el.parentElement.parentElement.scrollTop = 0));
      await atSelection("scrolled");

      // Hidden over a selection and away from the editor.
      await page.keyboard.press("Shift+ArrowLeft");
      await hidden("over a selection");
      await page.keyboard.press("ArrowRight");
      await atSelection("collapsed again");
      await dialog().getByLabel("Subject").focus();
      await hidden("away from the editor");
      await body().focus();
      await atSelection("back in the body");

      // An input method composing: the system caret, then the drawn one
      // again after the committed text.
      const cdp = await page.context().newCDPSession(page);
      await cdp.send("Input.imeSetComposition", { text: "にほ", selectionStart: 2, selectionEnd: 2 });
      await settled("composing", (m) => !m.shown && m.color !== transparent);
      await cdp.send("Input.insertText", { text: "日本" });
      await body().getByText("At the bottom日本").waitFor();
      assert.equal((await atSelection("after the composition")).color, transparent);
    }
  });

  it("looks right in both themes and passes the accessibility scan", async () => {
    for (const [theme, width, height] of [
      ["light", 1000, 640],
      ["dark", 1440, 900],
    ]) {
      await open({ theme, width, height });
      // Over a folder with rows, whose list is a listbox of its own.
      const sent = (await host.call("Mailbox.Sidebar")).accounts.find((a) => a.account.id === ann.id).folders.find((f) => f.role === "sent");
      await page.evaluate((id) => (location.hash = `#/f/${id}`), sent.id);
      await page.getByText("Lunch").first().waitFor();
      await newMessage();
      await to().fill("Bob Example <bob@example.test>, carol@example.test,");
      await dialog().getByLabel("Subject").fill("Quarterly figures");
      await body().click();
      await page.keyboard.type("Hello Bob,");
      await page.keyboard.press("Enter");
      await page.keyboard.press("Control+b");
      await page.keyboard.type("The figures are in.");
      assert.deepEqual(await axeScan(page), [], `${theme} ${width}`);
      await screenshot(page, `composer-${theme}-${width}`);
      // Escape closes it, saving what was written.
      await page.keyboard.press("Escape");
      await dialog().waitFor({ state: "detached" });
      assert.deepEqual(page.problems, []);
    }
  });
});
