// First run: the welcome screen, each provider's form, and an IMAP account
// added end to end against Dovecot and Postfix with its settings found by
// discovery on loopback, ending in the main window with its folders.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { approveConsent, autoconfigXML, openedPages, startAccountFakes, waitForConsentPage } from "./account-fakes.mjs";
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
} from "./harness.mjs";

const skip = missing();

describe("onboarding", { skip: skip || false }, () => {
  let profile, host, browser, dovecot, postfix, fakes, browserLog;
  before(async () => {
    profile = makeProfile();
    dovecot = await startDovecot(["--delivery", "--user", "ann:correct-horse"]);
    postfix = await startPostfix(dovecot);
    fakes = await startAccountFakes();
    fakes.state.autoconfig["example.test"] = autoconfigXML({
      domain: "example.test",
      imapPort: dovecot.IMAPS_PORT,
      smtpPort: postfix.STARTTLS_PORT,
    });
    // A custom domain whose mail Google hosts.
    fakes.state.autoconfig["hosted.test"] = autoconfigXML({ domain: "hosted.test", host: "imap.gmail.com", imapPort: 993, smtpPort: 465 });
    // The program trusts the system's authorities only; here the test's.
    profile.env.SSL_CERT_FILE = dovecot.CA_FILE;
    browserLog = join(profile.home, "browser.log");
    host = await startHost(profile, { services: fakes.services(browserLog) });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    await fakes?.stop();
    await postfix?.stop();
    await dovecot?.stop();
    profile?.remove();
  });

  const welcome = async (theme = "light") => {
    const page = await openPage(browser, host, { theme });
    await page.getByRole("heading", { name: "Welcome to Varlo" }).waitFor();
    return page;
  };
  const button = (page, name) => page.getByRole("button", { name, exact: true });

  it("shows the welcome screen on first run, in both themes, with each add flow", async () => {
    for (const theme of ["light", "dark"]) {
      const page = await welcome(theme);
      await page.getByText("Connect a mailbox to start reading your mail.").waitFor();
      assert.equal(await page.getByRole("button", { name: /^Connect / }).count(), 6);
      assert.deepEqual(await axeScan(page), []);
      await screenshot(page, `welcome-${theme}`);
      for (const [choice, title, shot] of [
        ["Connect Google account", "Connect Gmail", "gmail"],
        ["Connect iCloud account", "Connect iCloud Mail", "icloud"],
        ["Connect Yahoo account", "Connect Yahoo Mail", "yahoo"],
        ["Connect Fastmail account", "Connect Fastmail", "fastmail"],
        ["Connect other account (IMAP)", "Connect via IMAP", "imap"],
      ]) {
        await button(page, choice).click();
        await page.getByRole("heading", { name: title, exact: true }).waitFor();
        assert.deepEqual(await axeScan(page), [], `${shot} in ${theme}`);
        await screenshot(page, `add-${shot}-${theme}`);
        await button(page, "Back").click();
      }
      assert.deepEqual(page.problems, []);
      await page.context().close();
      const large = await openPage(browser, host, { theme, width: 1440, height: 900 });
      await large.getByRole("heading", { name: "Welcome to Varlo" }).waitFor();
      await screenshot(large, `welcome-large-${theme}`);
      await large.context().close();
    }
  });

  it("routes an address to its provider's form", async () => {
    const page = await welcome();
    const imapContinue = async (email) => {
      await button(page, "Connect other account (IMAP)").click();
      await page.getByLabel("Email").fill(email);
      await page.getByLabel("Password").fill("x");
      await button(page, "Continue").click();
    };
    for (const [email, title] of [
      ["ann@gmail.com", "Connect Gmail"],
      ["ann@me.com", "Connect iCloud Mail"],
      ["ann@yahoo.co.uk", "Connect Yahoo Mail"],
      // Discovery says Google hosts this domain.
      ["ann@hosted.test", "Connect Gmail"],
      ["ann@outlook.com", "Use Microsoft sign-in"],
    ]) {
      await imapContinue(email);
      await page.getByRole("heading", { name: title, exact: true }).waitFor();
      if (title !== "Use Microsoft sign-in") assert.equal(await page.getByLabel("Email").inputValue(), email, email);
      // Back to the IMAP form, then to the picker.
      await button(page, "Back").click();
      await button(page, "Back").click();
    }
    // Yahoo Japan goes through discovery, which finds nothing: the manual step.
    await imapContinue("ann@yahoo.co.jp");
    await page.getByRole("heading", { name: "Server settings" }).waitFor();
    assert.ok(fakes.state.ispdbRequests.includes("yahoo.co.jp"));
    assert.equal(await page.getByLabel("Username").inputValue(), "ann@yahoo.co.jp");
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  it("hints when a Gmail app password looks wrong", async () => {
    const page = await welcome();
    await button(page, "Connect Google account").click();
    const hint = page.getByText("App passwords are 16 letters. This looks like a different password.");
    const password = page.getByLabel("App password");
    for (const [text, shown] of [
      ["abcd efgh ijkl mnop", false],
      ["abcdefghijklmno", true],
      ["abcdefghijklmnop", false],
      ["Hunter2!", true],
    ]) {
      await password.fill(text);
      assert.equal(await hint.isVisible(), shown, text);
    }
    // The hint does not block the form; an empty email does.
    assert.equal(await button(page, "Add account").isDisabled(), true);
    await page.getByLabel("Email").fill("ann@gmail.com");
    assert.equal(await button(page, "Add account").isDisabled(), false);
    await page.context().close();
  });

  it("shows why a Fastmail token was refused, and Back clears it", async () => {
    const page = await welcome();
    await button(page, "Connect Fastmail account").click();
    assert.equal(await page.getByRole("radio", { name: /API token/ }).isChecked(), true);
    await button(page, "Continue").click();
    await page.getByRole("heading", { name: "Connect Fastmail with an API token" }).waitFor();
    assert.equal(await button(page, "Add account").isDisabled(), true);
    await page.getByLabel("API token").fill("   ");
    assert.equal(await button(page, "Add account").isDisabled(), true);
    await page.getByLabel("API token").fill("fmu1-not-a-real-token");
    await button(page, "Add account").click();
    const alert = page.getByRole("alert");
    await alert.waitFor();
    assert.notEqual((await alert.textContent()).trim(), "");
    await screenshot(page, "fastmail-token-error-light");
    await button(page, "Back").click();
    await button(page, "Continue").click();
    assert.equal(await page.getByLabel("API token").inputValue(), "");
    assert.equal(await page.getByRole("alert").count(), 0);
    await page.context().close();
  });

  it("waits for the Outlook.com browser sign-in, and Cancel gives the picker back", async () => {
    const page = await welcome();
    const before = openedPages(browserLog).length;
    await button(page, "Connect Outlook.com account").click();
    await page.getByText("A browser window has opened. Approve access to your Microsoft account to continue.").waitFor();
    const consent = await waitForConsentPage(browserLog, before + 1);
    assert.ok(consent.startsWith(`${fakes.origin}/ms/consumers/oauth2/v2.0/authorize?`), consent);
    assert.equal(await button(page, "Connect Google account").isDisabled(), true);
    await screenshot(page, "outlook-waiting-light");
    await button(page, "Cancel").click();
    await page.waitForFunction(() =>
      [...document.querySelectorAll("button")].every((b) => !b.textContent.startsWith("Connect ") || !b.disabled),
    );
    // A cancelled sign-in is no error to show.
    assert.equal(await page.getByRole("alert").count(), 0);
    // The program's callback is gone with the cancelled flow.
    await assert.rejects(approveConsent(consent));
    await page.context().close();
  });

  it("adds an IMAP account found by discovery and opens the main window with its folders", async () => {
    const page = await welcome();
    await button(page, "Connect other account (IMAP)").click();
    await page.getByLabel("Email").fill("ann@example.test");
    await page.getByLabel("Password").fill("correct-horse");
    const started = Date.now();
    await button(page, "Continue").click();
    // The account's folders in the sidebar of the main window.
    await page.getByRole("list", { name: "ann@example.test" }).getByRole("link", { name: "Inbox", exact: true }).waitFor({ timeout: 30_000 });
    assert.equal(await page.getByRole("heading", { name: "Welcome to Varlo" }).count(), 0);
    const took = Date.now() - started;
    const accounts = (await host.call("Mailbox.Sidebar")).accounts;
    assert.equal(accounts.length, 1);
    assert.deepEqual(accounts[0].account.email, "ann@example.test");
    assert.ok(accounts[0].folders.some((f) => f.role === "inbox"));
    const settings = await host.call("Accounts.List");
    assert.equal(settings[0].kind, "imap");
    console.log(`# added in ${took} ms`);
    await screenshot(page, "added-imap-light");
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
