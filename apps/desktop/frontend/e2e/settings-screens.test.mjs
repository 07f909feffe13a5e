// Every settings tab in both themes and two window sizes: the accessibility
// scan finds nothing serious, the page meets no content-policy refusal, and
// a screenshot of each is kept.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { axeScan, launchBrowser, makeProfile, missing, openPage, screenshot, seed, startHost } from "./harness.mjs";
import { settingsPath, showTab, until } from "./settings-support.mjs";

const skip = missing();

describe("settings: screens", { skip: skip || false }, () => {
  let profile, host, browser;
  before(async () => {
    profile = makeProfile();
    await seed(profile, ["--messages", "100", "--now", "2026-12-01T10:00:00Z", "--agent-access"]);
    host = await startHost(profile);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    profile?.remove();
  });

  for (const theme of ["light", "dark"]) {
    it(`every tab passes the accessibility scan in ${theme}`, async () => {
      const view = await openPage(browser, host, { path: settingsPath("general"), theme });
      try {
        await view.getByRole("dialog", { name: "Settings" }).waitFor();
        for (const [tab, label] of [
          ["general", "General"],
          ["signatures", "Signatures"],
          ["accounts", "Accounts"],
          ["folders", "Folders"],
          ["network", "Network"],
          ["ai", "AI"],
          ["update", "Update"],
        ]) {
          await showTab(view, label);
          await until(async () => new RegExp(`settings=(%22)?${tab}(%22)?($|&)`).test(await view.evaluate(() => location.hash)), `the address to name ${tab}`);
          await view.getByRole("tabpanel").waitFor();
          await until(async () => (await view.locator('[aria-busy="true"]').count()) === 0 && (await view.getByText(/^Loading/).count()) === 0, `${tab} loaded`);
          // The screens behind the dialog have scans of their own.
          assert.deepEqual(await axeScan(view, { exclude: ["nav", "main"] }), [], `${tab} in ${theme}`);
          await screenshot(view, `${tab}-${theme}`);
        }
        await view.setViewportSize({ width: 1440, height: 900 });
        await showTab(view, "General");
        await screenshot(view, `general-${theme}-large`);
        assert.deepEqual(view.problems, []);
      } finally {
        await view.context().close();
      }
    });
  }
});
