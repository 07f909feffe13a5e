// The Update tab against a release endpoint this test serves on loopback,
// with the test host posing as release 1.0.0: up to date, a newer release,
// a failed check and its retry, the hour's cache, and a download that
// cannot open.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, describe, it } from "node:test";
import { launchBrowser, makeProfile, missing, openPage, screenshot, seed, startHost, until } from "./harness.mjs";
import { settingsPath, showTab } from "./settings-support.mjs";

const skip = missing();

describe("settings: update", { skip: skip || false }, () => {
  let profile, host, browser, page, server;
  const release = { status: 200, version: "1.0.0", hits: 0 };
  const pageChecks = [];

  before(async () => {
    server = createServer((req, res) => {
      if (req.url?.startsWith("/api/releases/latest")) {
        release.hits++;
        res.writeHead(release.status, { "Content-Type": "application/json" });
        res.end(release.status === 200 ? JSON.stringify({ version: release.version }) : "{}");
        return;
      }
      res.writeHead(404).end();
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    profile = makeProfile();
    profile.env.VARLO_API = `http://127.0.0.1:${server.address().port}`;
    profile.env.VARLO_TESTHOST_VERSION = "1.0.0";
    await seed(profile, ["--messages", "50", "--now", "2026-12-01T10:00:00Z"]);
    host = await startHost(profile);
    browser = await launchBrowser();
    page = await openPage(browser, host, { path: settingsPath("update") });
    page.on("request", (req) => {
      if (req.url().endsWith("/api/call") && req.postData()?.includes('"Updates.GetUpdateStatus"')) pageChecks.push(JSON.parse(req.postData()).args[0]);
    });
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    profile?.remove();
    server?.close();
  });

  it("is up to date, and showing the tab again within the hour asks nothing", async () => {
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.getByText("Varlo is up to date").waitFor();
    assert.match(await dialog.textContent(), /Current version:\s*1\.0\.0/);
    await dialog.getByRole("button", { name: "Check for updates" }).waitFor();
    assert.equal(release.hits, 1);
    const asked = pageChecks.length;
    await showTab(page, "General");
    await showTab(page, "Update");
    await dialog.getByText("Varlo is up to date").waitFor();
    assert.equal(pageChecks.length, asked, "a check within the hour is not repeated");
    assert.equal(release.hits, 1);
    await screenshot(page, "update-current");
  });

  it("a forced check finds a newer release, marks the tab and offers the download", async () => {
    const dialog = page.getByRole("dialog", { name: "Settings" });
    release.version = "1.2.0";
    await dialog.getByRole("button", { name: "Check for updates" }).click();
    await dialog.getByRole("button", { name: "Download 1.2.0" }).waitFor();
    assert.match(await dialog.textContent(), /Available version:\s*1\.2\.0/);
    assert.equal(pageChecks.at(-1), true, "the check was forced");
    assert.equal(release.hits, 2);
    await dialog.getByRole("tab", { name: "Update, Update available" }).waitFor();
    await dialog.getByRole("button", { name: "Check again" }).waitFor();
    await screenshot(page, "update-available");

    await host.fail({ "Updates.OpenDownloadPage": "" });
    try {
      await dialog.getByRole("button", { name: "Download 1.2.0" }).click();
      await dialog.getByText("Couldn’t open the download in your browser. Try the download again.").waitFor();
    } finally {
      await host.fail({});
    }
  });

  it("a failed check says so and Try again checks once more", async () => {
    const dialog = page.getByRole("dialog", { name: "Settings" });
    release.status = 500;
    await dialog.getByRole("button", { name: "Check again" }).click();
    await dialog.getByText("Couldn’t check for updates").waitFor();
    const retry = dialog.getByRole("button", { name: "Try again" });
    await retry.waitFor();
    await screenshot(page, "update-failed");

    release.status = 200;
    release.version = "1.0.0";
    const hits = release.hits;
    await retry.click();
    await dialog.getByText("Varlo is up to date").waitFor();
    await until("one more request to the endpoint", () => release.hits === hits + 1);
    assert.equal(await dialog.getByRole("tab", { name: "Update", exact: true }).count(), 1, "the dot is gone");
  });
});
