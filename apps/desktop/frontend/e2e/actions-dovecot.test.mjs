// Archive and its undo against a real IMAP server: an archived message
// reaches the server's Archive once the undo window has passed, and one
// whose archive was undone stays in the inbox.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { deliverLmtp, launchBrowser, makeProfile, missing, openPage, startDovecot, startHost, startPostfix, until } from "./harness.mjs";

const skip = missing();

// Hands one message from Bo to Dovecot's LMTP service.
function deliver(port, to, subject, date) {
  const id = `<${subject.replace(/\W/g, "")}@example.test>`;
  const lines = [`From: Bo <bo@example.test>`, `To: <${to}>`, `Subject: ${subject}`, `Date: ${date}`, `Message-ID: ${id}`, "", `${subject}.`];
  return deliverLmtp(port, "bo@example.test", to, lines.join("\n"));
}

describe("actions on Dovecot", { skip: skip || false }, () => {
  let profile, host, browser, dovecot, postfix, inbox;
  before(async () => {
    profile = makeProfile();
    dovecot = await startDovecot(["--delivery", "--user", "ann:correct-horse"]);
    postfix = await startPostfix(dovecot);
    await deliver(dovecot.LMTP_PORT, "ann@example.test", "Kept after all", "Tue, 1 Dec 2026 09:00:00 +0000");
    await deliver(dovecot.LMTP_PORT, "ann@example.test", "Filed away", "Tue, 1 Dec 2026 10:00:00 +0000");
    profile.env.SSL_CERT_FILE = dovecot.CA_FILE;
    host = await startHost(profile);
    const server = { host: "127.0.0.1", port: Number(dovecot.IMAPS_PORT), security: "tls", username: "ann" };
    const ann = await host.call("Accounts.AddImap", {
      email: "ann@example.test",
      password: "correct-horse",
      smtp_password: "",
      settings: { imap: server, smtp: { ...server, port: Number(postfix.STARTTLS_PORT), security: "starttls" } },
    });
    inbox = await until("the inbox", async () =>
      (await host.call("Mailbox.Sidebar")).accounts.find((a) => a.account.id === ann.id)?.folders.find((f) => f.role === "inbox"),
    );
    await until("both messages synced", async () => {
      const rows = await host.call("Threads.List", { folder_id: inbox.id, all_inboxes: false, unread_only: false, limit: 10, after: "" });
      return rows?.length === 2;
    });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    await postfix?.stop();
    await dovecot?.stop();
    profile?.remove();
  });

  // The server's folders (maildir names) that hold a message with this subject.
  const foldersOf = (subject) => {
    const root = join(dovecot.dir, "mail", "ann");
    const found = [];
    for (const box of [".", ...readdirSync(root).filter((d) => d.startsWith("."))]) {
      for (const sub of ["cur", "new"]) {
        const dir = join(root, box, sub);
        if (!existsSync(dir)) continue;
        for (const f of readdirSync(dir)) {
          if (readFileSync(join(dir, f), "utf8").includes(`Subject: ${subject}`)) found.push(box === "." ? "INBOX" : box.slice(1));
        }
      }
    }
    return found;
  };

  it("moves an archived message after the undo window and leaves an undone one", async () => {
    assert.deepEqual(foldersOf("Kept after all"), ["INBOX"]);
    const page = await openPage(browser, host, { path: `#/f/${inbox.id}` });
    const row = (subject) => page.locator('[role="listbox"][aria-label="Conversations"] [role="option"]').filter({ hasText: subject });
    const toast = page.getByTestId("toast");

    await row("Kept after all").click();
    await page.getByRole("toolbar", { name: "Conversation actions" }).getByRole("button", { name: "Archive" }).click();
    await toast.getByText("Archived").waitFor();
    await toast.getByRole("button", { name: /Undo/ }).click();
    await toast.getByText("Archive undone").waitFor();
    await row("Kept after all").waitFor();

    await row("Filed away").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Archive" }).click();
    await toast.getByText("Archived").waitFor();
    assert.equal(await row("Filed away").count(), 0);

    // The second archive's window ends after the first one's would have:
    // once it reached the server, the undone one had its chance too.
    await until("the archived message on the server's Archive", () => foldersOf("Filed away").join() === "Archive");
    assert.deepEqual(foldersOf("Kept after all"), ["INBOX"]);
  });
});
