// The browser tests' own groundwork: a seeded profile opens in the page
// through the test host, bound calls reach it from outside the page, and
// the accessibility scan and screenshots work.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { axeScan, missing, openPage, screenshot, startSeeded } from "./harness.mjs";

const skip = missing();

describe("harness", { skip: skip || false }, () => {
  let session, host, browser;
  before(async () => {
    session = await startSeeded(["--messages", "300", "--now", "2026-12-01T10:00:00Z"]);
    ({ host, browser } = session);
  });
  after(async () => {
    await session?.close();
  });

  it("answers bound calls from outside the page and their errors", async () => {
    assert.equal(await host.call("Settings.Theme"), "system");
    await assert.rejects(host.call("Settings.SetTheme", "purple"), /theme must be one of/);
    const sidebar = await host.call("Mailbox.Sidebar");
    assert.ok(sidebar.accounts.length >= 3, JSON.stringify(sidebar).slice(0, 200));
  });

  for (const theme of ["light", "dark"]) {
    it(`opens the seeded profile in ${theme}`, async () => {
      const page = await openPage(browser, host, { path: "#/inbox", theme });
      await page.waitForFunction((dark) => document.documentElement.classList.contains("dark") === dark, theme === "dark", {
        timeout: 15_000,
      });
      await page.waitForLoadState("networkidle");
      assert.deepEqual(await axeScan(page), []);
      await screenshot(page, `start-${theme}`);
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  }
});
