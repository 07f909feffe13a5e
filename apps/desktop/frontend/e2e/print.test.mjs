// Printing and PDF export from the conversation's "More" menu, against the
// test host: its save dialogs answer from a script, its exports are written
// by a headless chromium, and it logs the dialogs and print jobs it gets.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { chromiumPath } from "./browser.mjs";
import { axeScan, launchBrowser, makeProfile, missing, openPage, screenshot, seed, startHost, until } from "./harness.mjs";

const skip = missing() || (existsSync("/usr/bin/pdftotext") ? false : "pdftotext is missing (scripts/deps installs poppler-utils)");

// The document and title each print or export hands the program.
async function watchPrintCalls(page) {
  const calls = [];
  await page.route("**/api/call", async (route) => {
    const body = route.request().postDataJSON();
    if (body.method.startsWith("Print.")) calls.push(body);
    return route.continue();
  });
  return calls;
}

describe("print", { skip }, () => {
  let profile, host, browser, plain, remote;
  const log = () => readFileSync(host.logFile, "utf8");
  const exported = () => join(profile.home, "Exports", "thread");
  const failedTarget = () => join(profile.home, "Exports", "failed.pdf");

  before(async () => {
    profile = makeProfile();
    await seed(profile, ["--messages", "120", "--now", "2026-12-01T10:00:00Z"]);
    mkdirSync(join(profile.home, "Exports"));
    const script = join(profile.home, "dialogs.json");
    writeFileSync(
      script,
      JSON.stringify([
        { kind: "save", path: exported() },
        { kind: "save", path: "" },
        { kind: "save", path: failedTarget() },
        { kind: "message" },
      ]),
    );
    host = await startHost(profile, { dialogs: script, services: { pdf_renderer: chromiumPath } });
    browser = await launchBrowser();
    const rows = await host.call("Threads.List", { folder_id: "", all_inboxes: true, limit: 1000 });
    for (const row of rows) {
      const t = await host.call("Threads.Get", row.id);
      const newest = t.messages[t.messages.length - 1];
      const to = (newest.message.to ?? []).length > 0;
      if (!plain && to && t.messages.every((m) => m.body.html === "" && !m.is_draft)) plain = t;
      if (!remote && !newest.sender_allowed && /<img[^>]+src="https:\/\//.test(newest.body.html) && !newest.is_draft) remote = t;
    }
    assert.ok(plain && remote, "the seed holds a plain-text thread and one with remote images");
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    profile?.remove();
  });

  const open = async (t, options = {}) => {
    const page = await openPage(browser, host, { path: `#/inbox/${t.thread.id}`, ...options });
    await page.locator("li[data-message][data-expanded]").first().waitFor();
    return page;
  };
  const choose = async (page, item) => {
    await page.getByRole("button", { name: "More" }).click();
    await page.getByRole("menuitem", { name: item }).click();
  };

  // One page on the plain thread serves the three exports. Its Print calls
  // are recorded, and ExportPDF waits while `held` is set.
  let page, held;
  const printCalls = [];
  const plainPage = async () => {
    if (page) return page;
    page = await open(plain);
    await page.route("**/api/call", async (route) => {
      const body = route.request().postDataJSON();
      if (body.method.startsWith("Print.")) printCalls.push(body);
      if (body.method === "Print.ExportPDF" && held) await held;
      return route.continue();
    });
    return page;
  };

  it("exports the conversation as a PDF with each message's envelope, busy until written", async () => {
    const page = await plainPage();
    let release;
    held = new Promise((r) => (release = r));
    assert.deepEqual(await axeScan(page), []);
    await page.getByRole("button", { name: "More" }).click();
    // An open menu hides the rest of the page from assistive technology.
    assert.deepEqual(await axeScan(page, { exclude: ["#root"] }), []);
    await screenshot(page, "more-menu");
    await page.getByRole("menuitem", { name: "Export as PDF…" }).click();
    const more = page.getByRole("button", { name: "More" });
    await until("the export busy", async () => (await more.getAttribute("aria-busy")) === "true" && (await more.isDisabled()));
    release();
    held = undefined;
    await until("the export done", async () => (await more.getAttribute("aria-busy")) === null && !(await more.isDisabled()));

    // The dialog was offered the subject's file name; ".pdf" was added to
    // the chosen path.
    assert.match(log(), /testhost: dialog: kind=save title="Export as PDF" suggested="[^"]+\.pdf"/);
    const file = exported() + ".pdf";
    assert.ok(existsSync(file), "the PDF is written where the user chose");
    assert.equal(statSync(file).mode & 0o777, 0o644);
    // pdftotext wraps right-to-left runs in direction marks.
    const text = execFileSync("pdftotext", ["-layout", file, "-"], { encoding: "utf8" }).replace(/[\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, "");
    const first = plain.messages[0].message;
    const sender = Array.isArray(first.from) ? first.from[0] : first.from;
    for (const label of ["From", "To", "Date"]) assert.match(text, new RegExp(`^\\s*${label}\\b`, "m"), `${label} in\n${text}`);
    assert.ok(text.includes(sender.email), `the sender ${sender.email} in\n${text}`);
    assert.ok(text.includes(first.to[0].email), `the recipient in\n${text}`);
    assert.ok(text.includes("2026") || text.includes("2025"), `a year in\n${text}`);
    // The first page, kept beside the screenshots for a look at the layout.
    const artefacts = join(resolve(process.env.VARLO_E2E_OUT ?? "test-results/e2e"), "print");
    mkdirSync(artefacts, { recursive: true });
    execFileSync("pdftoppm", ["-png", "-r", "72", "-singlefile", file, join(artefacts, "exported-pdf")]);
    assert.deepEqual(page.problems, []);
  });

  it("writes nothing and reports nothing when the save dialog is cancelled", async () => {
    const page = await plainPage();
    printCalls.length = 0;
    await choose(page, "Export as PDF…");
    await until("the cancelled export", () => /export thread as PDF: outcome=cancelled/.test(log()));
    // Give a wrongly started export the time to show up.
    await page.waitForLoadState("networkidle");
    assert.deepEqual(
      printCalls.map((c) => c.method),
      ["Print.ChoosePDFPath"],
    );
    assert.doesNotMatch(log(), /kind=message/);
    assert.equal(await page.getByRole("button", { name: "More" }).isDisabled(), false);
  });

  it("shows a failed export's reason in the native error box", async () => {
    const page = await plainPage();
    await host.fail({ "Print.ExportPDF": "the PDF could not be written to the chosen location" });
    try {
      await choose(page, "Export as PDF…");
      const line = await until("the export's error box", () => log().match(/testhost: dialog: kind=message .*/)?.[0]);
      assert.equal(line, `testhost: dialog: kind=message title="Couldn't export PDF" message="The PDF could not be written to the chosen location."`);
      assert.equal(existsSync(failedTarget()), false);
      await until("More enabled again", async () => !(await page.getByRole("button", { name: "More" }).isDisabled()));
    } finally {
      await host.fail({});
    }
    await page.context().close();
  });

  it("prints remote images only once shown in the pane, and from the list's menu never", async () => {
    const page = await open(remote, { theme: "dark", width: 1280, height: 800 });
    await page.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
    const calls = await watchPrintCalls(page);
    await choose(page, "Print");
    await until("the first print", () => calls.length === 1);
    const [blocked, title] = calls[0].args;
    assert.equal(calls[0].method, "Print.Document");
    assert.doesNotMatch(blocked, /src="https?:/);
    assert.match(blocked, /img-src data: cid:;/);
    await until("the print's title", () => log().includes(`testhost: print: title=${JSON.stringify(title)}`));

    await page.getByRole("region", { name: "Remote images" }).getByRole("button", { name: "Show images" }).click();
    await choose(page, "Print");
    await until("the second print", () => calls.length === 2);
    assert.match(calls[1].args[0], /<img[^>]+src="https:\/\//);
    assert.match(calls[1].args[0], /img-src data: cid: http: https:;/);
    // Ctrl+P prints the open conversation as the pane shows it.
    await page.locator("section[aria-label=Conversation] h1").click();
    await page.keyboard.press("Control+p");
    await until("the third print", () => calls.length === 3);
    assert.match(calls[2].args[0], /<img[^>]+src="https:\/\//);

    // The list's menu knows nothing of what the pane showed.
    const row = page.locator(`[role="listbox"][aria-label="Conversations"] [data-thread-id="${remote.thread.id}"]`);
    await row.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Export as PDF…" }).waitFor();
    await screenshot(page, "row-menu-dark");
    await page.getByRole("menuitem", { name: "Print" }).click();
    await until("the fourth print", () => calls.length === 4);
    assert.doesNotMatch(calls[3].args[0], /src="https?:/);
    assert.equal(calls[3].args[1], title);
    await page.context().close();
  });
});
