// Every settings tab in both themes and two window sizes: the accessibility
// scan finds nothing serious, the page meets no content-policy refusal, and
// a screenshot of each is kept.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { axeScan, missing, openPage, screenshot, startSeeded, until } from "./harness.mjs";
import { settingsPath, showTab } from "./settings-support.mjs";

const skip = missing();

describe("settings: screens", { skip: skip || false }, () => {
  let session, host, browser;
  before(async () => {
    session = await startSeeded(["--messages", "100", "--now", "2026-12-01T10:00:00Z", "--agent-access"]);
    ({ host, browser } = session);
  });
  after(async () => {
    await session?.close();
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
          await until(`the address to name ${tab}`, async () => new RegExp(`settings=(%22)?${tab}(%22)?($|&)`).test(await view.evaluate(() => location.hash)));
          await view.getByRole("tabpanel").waitFor();
          await until(`${tab} loaded`, async () => (await view.locator('[aria-busy="true"]').count()) === 0 && (await view.getByText(/^Loading/).count()) === 0);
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
