// The Outbox view against real servers: a send counts down and reaches its
// receiver once (Postfix delivering into Dovecot), and a message that a
// refusing SMTP server turned away shows as failed until Retry, after the
// server is fixed, sends it.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import {
  axeScan,
  launchBrowser,
  makeProfile,
  missing,
  openPage,
  screenshot,
  source,
  startDovecot,
  startHost,
  startPostfix,
  until,
} from "./harness.mjs";

const run = promisify(execFile);
const skip = missing();

// The scripted SMTP server of tests/smtp, on `port` when given (to stand in
// for one stopped there).
async function startFaultSMTP(dovecot, { faults = [], port, user }) {
  const dir = mkdtempSync(join(tmpdir(), "varlo-e2e-smtp-"));
  const tls = join(dovecot.dir, "tls");
  const args = [join(source, "tests/smtp/fault-smtpd.py"), dir, "--cert", join(tls, "server.pem"), "--key", join(tls, "server.key")];
  args.push("--mode", "tls", "--user", user, ...faults.flatMap((f) => ["--fault", f]));
  if (port) args.push("--port", String(port));
  const { stdout } = await run("/usr/bin/python3", args, { timeout: 30_000 });
  const port_ = Number(/PORT=(\d+)/.exec(stdout)[1]);
  const pid = Number(/PID=(\d+)/.exec(stdout)[1]);
  const messages = () => {
    const file = join(dir, "messages.jsonl");
    return existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)) : [];
  };
  const stop = async () => {
    try {
      process.kill(pid, "SIGTERM");
    } catch {
      // already gone
    }
    await until("the SMTP server to stop", () => {
      try {
        process.kill(pid, 0);
        return false;
      } catch {
        return true;
      }
    });
    rmSync(dir, { recursive: true, force: true });
  };
  return { port: port_, pid, messages, stop };
}

describe("outbox", { skip: skip || false }, () => {
  let profile, host, browser, dovecot, postfix, refusing, fixed, ann, cy;
  before(async () => {
    profile = makeProfile();
    dovecot = await startDovecot(["--delivery", "--user", "ann:correct-horse", "--user", "bo:battery-staple", "--user", "cy:correct-horse"]);
    postfix = await startPostfix(dovecot);
    // The program checks the SMTP login when an account is added, so cy's
    // server starts out working and turns refusing afterwards.
    const adding = await startFaultSMTP(dovecot, { user: "cy:correct-horse" });
    profile.env.SSL_CERT_FILE = dovecot.CA_FILE;
    host = await startHost(profile);
    const imap = (username) => ({ host: "127.0.0.1", port: Number(dovecot.IMAPS_PORT), security: "tls", username });
    // ann sends through Postfix; cy through the scripted server.
    ann = await host.call("Accounts.AddImap", {
      email: "ann@example.test",
      password: "correct-horse",
      smtp_password: "",
      settings: { imap: imap("ann"), smtp: { ...imap("ann"), port: Number(postfix.STARTTLS_PORT), security: "starttls" } },
    });
    cy = await host.call("Accounts.AddImap", {
      email: "cy@example.test",
      password: "correct-horse",
      smtp_password: "",
      settings: { imap: imap("cy"), smtp: { ...imap("cy"), port: adding.port, security: "tls" } },
    });
    await adding.stop();
    refusing = await startFaultSMTP(dovecot, { faults: ["greeting554"], port: adding.port, user: "cy:correct-horse" });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    await refusing?.stop();
    await fixed?.stop();
    await postfix?.stop();
    await dovecot?.stop();
    profile?.remove();
  });

  const draft = async (account, subject, to) => {
    const d = await host.call("Compose.StartDraft", { account_id: account.id });
    await host.call("Compose.SaveDraft", { id: d.id, to, cc: [], bcc: [], subject, html: `<p>${subject}</p>` });
    return d.id;
  };
  const row = (page, subject) => page.getByRole("listitem").filter({ hasText: subject });
  const delivered = (user) =>
    ["new", "cur"].flatMap((sub) => {
      const folder = join(dovecot.dir, "mail", user, sub);
      return existsSync(folder) ? readdirSync(folder) : [];
    });

  it("counts a send down, then it leaves and reaches the receiver once", async () => {
    const page = await openPage(browser, host, { path: "#/outbox" });
    await page.getByText("Nothing in the outbox").waitFor();
    await page.getByText("0 messages sending or waiting to retry").waitFor();
    // Every text the row's badge shows, as the page renders it: polling
    // from here would miss seconds, or take a slow answer on a busy
    // machine for the row having gone.
    await page.evaluate(() => {
      window.__badges = [];
      const read = () => {
        const row = [...document.querySelectorAll("li")].find((li) => li.textContent.includes("Quarterly numbers"));
        const text = row && [...row.querySelectorAll("span")].map((s) => s.textContent).find((t) => /^Sending/.test(t));
        if (text && window.__badges.at(-1) !== text) window.__badges.push(text);
      };
      new MutationObserver(read).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const id = await draft(ann, "Quarterly numbers", [{ name: "Bo", email: "bo@example.test" }]);
    // Sent from the composer, as a user sends: it has the list read again at
    // once, so the row shows from the start of its undo window however slow
    // the machine's next sync pass would be.
    await page.evaluate((draftId) => (location.hash = `#/outbox?compose=${draftId}`), id);
    await page.getByRole("dialog").getByRole("textbox", { name: "Message body" }).waitFor();
    await page.keyboard.press("Control+Enter");
    const badge = row(page, "Quarterly numbers").getByText(/^Sending/);
    await badge.waitFor();
    await page.getByText("1 message sending or waiting to retry").waitFor();
    assert.match(await row(page, "Quarterly numbers").textContent(), /To: Bo <bo@example\.test>/);
    // Once the message has gone: the badge counted down a second at a
    // time, from at most six, then read "Sending".
    await page.getByText("Nothing in the outbox").waitFor();
    const seen = await page.evaluate(() => window.__badges);
    const counts = seen.filter((t) => t.startsWith("Sending in ")).map((t) => Number(/\d+/.exec(t)[0]));
    assert.ok(counts.length >= 3 && counts[0] <= 6, seen.join(" | "));
    counts.forEach((n, i) => i === 0 || assert.equal(n, counts[i - 1] - 1, seen.join(" | ")));
    assert.equal(seen.at(-1), "Sending", seen.join(" | "));
    await page.getByText("0 messages sending or waiting to retry").waitFor();
    await until("delivery to bo", () => delivered("bo").length > 0);
    assert.equal(delivered("bo").length, 1);
    assert.equal((await host.call("Compose.ListOutbox")).length, 0);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  it("shows a message a refusing server turned away as failed, and Retry sends it once the server is fixed", async () => {
    const id = await draft(cy, "Signed contract", [{ name: "Ann", email: "ann@example.test" }]);
    await host.call("Compose.SendNow", id);
    const page = await openPage(browser, host, { path: "#/outbox" });
    const failed = row(page, "Signed contract");
    // The program says when its attempt failed; the view follows.
    await failed.getByText("Failed", { exact: true }).waitFor({ timeout: 30_000 });
    const [item] = await host.call("Compose.ListOutbox");
    assert.equal(item.failed, true);
    assert.notEqual(item.last_error, "");
    await failed.getByText(item.last_error).waitFor();
    assert.equal(await page.getByTestId("entry-outbox").isVisible(), true);

    // A second message inside its undo window beside it, for the pictures.
    const waiting = await draft(ann, "", [{ name: "", email: "bo@example.test" }]);
    await host.call("Compose.Send", waiting);
    await host.call("Network.RefreshAll");
    await row(page, "(no subject)").getByText(/^Sending in \d+s$/).waitFor();
    await page.getByText("2 messages sending or waiting to retry").waitFor();
    assert.deepEqual(await axeScan(page), []);
    await screenshot(page, "outbox-light");
    // The page follows the system's theme.
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
    // No control cross-fades into the new theme: half-way its text would be
    // unreadable, and a scan that lands then finds it so.
    assert.deepEqual(await page.evaluate(() => document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.transitionProperty)), []);
    assert.deepEqual(await axeScan(page), []);
    await screenshot(page, "outbox-dark");
    await page.setViewportSize({ width: 1440, height: 900 });
    await screenshot(page, "outbox-large-dark");

    // The server is fixed, on the same port.
    const port = refusing.port;
    await refusing.stop();
    refusing = null;
    fixed = await startFaultSMTP(dovecot, { port, user: "cy:correct-horse" });
    const retry = failed.getByRole("button", { name: "Retry" });
    await retry.click();
    await page.getByText("Nothing in the outbox").waitFor({ timeout: 30_000 });
    await until("the sidebar's outbox entry to go", async () => !(await page.getByTestId("entry-outbox").isVisible()));
    const messages = fixed.messages();
    assert.equal(messages.length, 1);
    assert.deepEqual(messages[0].rcpt_tos, ["ann@example.test"]);
    assert.match(messages[0].data, /Subject: Signed contract/);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
  it("takes a send back from its row while the undo stack holds it", async () => {
    const inbox = (await host.call("Mailbox.Sidebar")).accounts
      .find((a) => a.account.id === ann.id)
      .folders.find((f) => f.role === "inbox");
    const page = await openPage(browser, host, { path: `#/f/${inbox.id}` });
    const dialog = page.getByRole("dialog", { name: "New message" });
    await page.getByRole("button", { name: "New message" }).click();
    await dialog.getByRole("textbox", { name: "Message body" }).waitFor();
    await dialog.getByRole("combobox", { name: "To" }).fill("bo@example.test");
    await dialog.getByLabel("Subject").fill("Changed my mind");
    await page.keyboard.press("Control+Enter");
    await dialog.waitFor({ state: "detached" });
    await page.getByTestId("entry-outbox").click();
    const sent = row(page, "Changed my mind");
    await sent.getByRole("button", { name: "Undo" }).click();
    await page.getByTestId("toast").getByText("Sending undone").waitFor();
    // The draft is back in the composer, and nothing waits to go.
    assert.equal(await dialog.getByLabel("Subject").inputValue(), "Changed my mind");
    assert.deepEqual(await host.call("Compose.ListOutbox"), []);
    await dialog.getByRole("button", { name: "Discard" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.getByText("Nothing in the outbox").waitFor();
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
