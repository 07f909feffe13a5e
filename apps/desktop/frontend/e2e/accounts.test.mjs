// Accounts after onboarding, from the Accounts tab of Settings: reconnecting
// with a password (against Dovecot) and in the browser (against the OAuth
// fakes), removing a Google account without revoking its grant, and a
// removal with revocation cut short by kill -9 that the next start finishes
// without asking Google a second time.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { join } from "node:path";
import { promisify } from "node:util";
import { after, before, describe, it } from "node:test";
import { approveConsent, openedPages, startAccountFakes, waitForConsentPage } from "./account-fakes.mjs";
import {
  axeScan,
  launchBrowser,
  makeProfile,
  missing,
  openPage,
  screenshot,
  seed,
  startDovecot,
  startHost,
  startPostfix,
  until,
} from "./harness.mjs";

const run = promisify(execFile);
const skip = missing();

// The program's keyring item of an account, as the program itself writes it.
const keyringArgs = (accountId) => ["xdg:schema", "org.varlo.Credential", "service", "varlo", "account", accountId];
async function storeSecret(env, accountId, secret) {
  await new Promise((res, reject) => {
    const child = execFile("secret-tool", ["store", "--label", `varlo ${accountId}`, ...keyringArgs(accountId)], { env }, (err) =>
      err ? reject(err) : res(),
    );
    child.stdin.end(secret);
  });
}
async function lookupSecret(env, accountId) {
  try {
    const { stdout } = await run("secret-tool", ["lookup", ...keyringArgs(accountId)], { env });
    return stdout;
  } catch {
    return null;
  }
}

// Marks an account's sign-in as failed, as the sync runner does.
async function failSignIn(profile, accountId) {
  const db = join(profile.env.XDG_DATA_HOME, "varlo", "varlo.db");
  await run("sqlite3", ["-cmd", ".timeout 5000", db, `UPDATE accounts SET status = 'auth-error' WHERE id = '${accountId}'`]);
}

const button = (page, name) => page.getByRole("button", { name, exact: true });
// The Accounts tab's row of one account.
const row = (page, email) => page.getByRole("listitem").filter({ hasText: email });

describe("accounts", { skip: skip || false }, () => {
  let browser, fakes;
  before(async () => {
    fakes = await startAccountFakes();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await fakes?.stop();
  });

  describe("on a seeded profile", () => {
    let profile, host, dovecot, postfix, accounts, page;
    before(async () => {
      profile = makeProfile();
      await seed(profile, ["--messages", "200", "--now", "2026-12-01T10:00:00Z"]);
      dovecot = await startDovecot(["--delivery", "--user", "ann:correct-horse"]);
      postfix = await startPostfix(dovecot);
      profile.env.SSL_CERT_FILE = dovecot.CA_FILE;
      host = await startHost(profile, { services: fakes.services(join(profile.home, "browser.log")) });
      // An IMAP account on the real server, to reconnect with its password.
      const server = { host: "127.0.0.1", port: Number(dovecot.IMAPS_PORT), security: "tls", username: "ann" };
      await host.call("Accounts.AddImap", {
        email: "ann@example.test",
        password: "correct-horse",
        smtp_password: "",
        settings: { imap: server, smtp: { ...server, port: Number(postfix.STARTTLS_PORT), security: "starttls" } },
      });
      accounts = await host.call("Accounts.List");
    });
    after(async () => {
      await page?.context().close();
      await host?.stop();
      await postfix?.stop();
      await dovecot?.stop();
      profile?.remove();
    });
    const byEmail = (email) => accounts.find((a) => a.email === email);
    const openAccounts = async () => {
      await page?.context().close();
      page = await openPage(browser, host, { path: "#/inbox?settings=accounts" });
      await page.getByRole("heading", { name: "Accounts" }).waitFor();
    };

    it("reconnects an IMAP account with its password", async () => {
      const imap = byEmail("ann@example.test");
      // A pass that succeeds sets the status back to "ok", so the mark waits
      // for the first sync to end: its folders come in part-way through, its
      // status and the end of its operation last.
      await until("the first sync", async () => {
        const [sidebar, list, activity] = await Promise.all([
          host.call("Mailbox.Sidebar"),
          host.call("Accounts.List"),
          host.call("Network.ActivitySnapshot"),
        ]);
        return (
          sidebar.accounts.some((a) => a.account.id === imap.id && a.folders.length > 0) &&
          list.find((a) => a.id === imap.id).status === "ok" &&
          !activity.operations.some((op) => op.label.includes(imap.email))
        );
      });
      // The pass records its status just after its operation ends; a mark
      // that lands before that is undone, so it is made again until it shows.
      await until(
        "the Reconnect button",
        async () => {
          await failSignIn(profile, imap.id);
          await openAccounts();
          await button(row(page, imap.email), "Reconnect").waitFor({ timeout: 5000 });
          return true;
        },
        90_000,
      );
      await button(row(page, imap.email), "Reconnect").click();
      const dialog = page.getByRole("dialog", { name: "Reconnect ann@example.test" });
      await dialog.getByText("Enter the current password to reconnect this account.").waitFor();
      await dialog.getByLabel("Password").fill("wrong-horse");
      await button(dialog, "Reconnect").click();
      await dialog.getByRole("alert").waitFor();
      await screenshot(page, "reconnect-password-error-light");
      await dialog.getByLabel("Password").fill("correct-horse");
      await button(dialog, "Reconnect").click();
      await dialog.waitFor({ state: "detached" });
      await until("status ok", async () => (await host.call("Accounts.List")).find((a) => a.id === imap.id).status === "ok");
      assert.deepEqual(page.problems, []);
    });

    it("reconnects an Outlook account through the browser sign-in", async () => {
      const outlook = accounts.find((a) => a.kind === "outlook");
      await failSignIn(profile, outlook.id);
      fakes.state.graphEmail = outlook.email;
      await openAccounts();
      const log = join(profile.home, "browser.log");
      const before = openedPages(log).length;
      await button(row(page, outlook.email), "Reconnect").click();
      const consent = await waitForConsentPage(log, before + 1);
      assert.equal(await approveConsent(consent), 200);
      await until("status ok", async () => (await host.call("Accounts.List")).find((a) => a.id === outlook.id).status === "ok");
      await button(row(page, outlook.email), "Reconnect").waitFor({ state: "detached" });
    });

    it("removes a Google account without revoking its grant", async () => {
      const google = accounts.find((a) => a.kind === "gmail" && a.transport === "api");
      const revocations = fakes.state.revocations;
      await openAccounts();
      await button(page, `Remove ${google.email}`).click();
      await page.getByText(`Remove ${google.email} from this computer?`).waitFor();
      assert.equal(await page.getByRole("switch", { name: /Revoke Varlo's Google access/ }).isChecked(), false);
      await screenshot(page, "remove-confirm-light");
      assert.deepEqual(await axeScan(page), []);
      await button(page, "Remove account").click();
      const feedback = page.getByTestId("removal-feedback");
      await feedback.getByText("Account removed from this computer").waitFor();
      await feedback.getByText("Varlo can still access this Google account.").waitFor();
      await button(feedback, "Open Google permissions").waitFor();
      assert.deepEqual(await axeScan(page), []);
      await screenshot(page, "removed-light");
      assert.equal(fakes.state.revocations, revocations);
      const left = (await host.call("Mailbox.Sidebar")).accounts.map((a) => a.account.id);
      assert.ok(!left.includes(google.id));
      // The sidebar no longer lists it either.
      assert.equal(await page.getByRole("list", { name: google.email }).count(), 0);
      // Opening "Add account" dismisses the finished removal's feedback.
      await button(page, "Add account").click();
      await page.getByRole("dialog", { name: "Add account" }).waitFor();
      assert.equal(await page.getByTestId("removal-feedback").count(), 0);
      assert.deepEqual(page.problems, []);
    });
  });

  it("finishes a removal cut short by kill -9 at the next start, without a second revocation", async () => {
    const profile = makeProfile();
    let host;
    try {
      await seed(profile, ["--messages", "200", "--now", "2026-12-01T10:00:00Z"]);
      const services = fakes.services(join(profile.home, "browser.log"));
      host = await startHost(profile, { services });
      const accounts = await host.call("Accounts.List");
      const google = accounts.find((a) => a.kind === "gmail" && a.transport === "api");
      await storeSecret(profile.env, google.keychain_ref, "seeded-refresh-token");

      // Google takes the revocation and never answers: the removal is held
      // between its start and its cleanup when the program is killed.
      const revocations = fakes.state.revocations;
      fakes.state.stallRevocations = true;
      const page = await openPage(browser, host, { path: "#/inbox?settings=accounts" });
      await button(page, `Remove ${google.email}`).click();
      await page.getByRole("switch", { name: /Revoke Varlo's Google access/ }).click();
      await button(page, "Remove account").click();
      await page.getByTestId("removal-feedback").getByText("Revoking Google access...").waitFor();
      await until("the revocation request", () => fakes.state.revocations === revocations + 1);
      const [status] = await host.call("Accounts.RemovalStatuses");
      assert.equal(status.account_id, google.id);
      assert.equal(status.google_revocation_requested, true);
      await screenshot(page, "removing-light");
      host.process.kill("SIGKILL");
      await host.exited;
      await page.context().close();

      fakes.state.stallRevocations = false;
      host = await startHost(profile, { services });
      assert.deepEqual((await host.call("Accounts.RemovalStatuses")) ?? [], []);
      const left = (await host.call("Mailbox.Sidebar")).accounts.map((a) => a.account.id);
      assert.ok(!left.includes(google.id), left.join(","));
      assert.equal(left.length, accounts.length - 1);
      assert.equal(await lookupSecret(profile.env, google.keychain_ref), null);
      assert.equal(fakes.state.revocations, revocations + 1);

      // The page opens on the remaining accounts, with nothing left to show
      // of the removal.
      const again = await openPage(browser, host, { path: "#/inbox?settings=accounts" });
      await again.getByRole("heading", { name: "Accounts" }).waitFor();
      await again.getByText(accounts.find((a) => a.id !== google.id).email).first().waitFor();
      assert.equal(await again.getByText(google.email).count(), 0);
      assert.equal(await again.getByTestId("removal-feedback").count(), 0);
      assert.deepEqual(again.problems, []);
      await again.context().close();
    } finally {
      await host?.stop().catch(() => undefined);
      profile.remove();
    }
  });
});
