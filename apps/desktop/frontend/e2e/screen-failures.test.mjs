// A screen that falls over data of the wrong shape from the program, in the
// built page: it shows its own fallback inside the window, the rest of the
// window keeps working, the program's log gets the error once with its
// stack, and the fallback passes the accessibility scan in both themes.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { axeScan, missing, openPage, screenshot, startSeeded, until } from "./harness.mjs";

const skip = missing();

// Answers of the named methods replaced: a value, or a function of the
// real answer.
async function replaceAnswers(page, replace) {
  await page.route("**/api/call", async (route) => {
    const fake = replace[route.request().postDataJSON()?.method];
    if (fake === undefined) return route.continue();
    if (typeof fake !== "function") return route.fulfill({ json: fake });
    return route.fulfill({ json: fake(await route.fetch().then((r) => r.json())) });
  });
}

const errorLines = (logFile, screen) =>
  readFileSync(logFile, "utf8")
    .split("\n")
    .filter((l) => l.includes(`screen error in ${screen}:`));

// A folder named by an object instead of a text.
const badFolderName = (sidebar) => ({
  ...sidebar,
  accounts: sidebar.accounts.map((a, i) => (i === 0 ? { ...a, folders: [{ ...a.folders[0], name: { text: "Work" } }, ...a.folders.slice(1)] } : a)),
});

const cases = [
  {
    screen: "conversation",
    path: (rows) => `#/inbox/${rows[0].id}`,
    replace: { "Threads.Get": { messages: [] } },
    fallback: "This conversation couldn't be shown.",
  },
  {
    screen: "settings folders",
    path: () => "#/inbox?settings=%22folders%22",
    replace: { "Mailbox.Folders": { folders: [] } },
    fallback: "This page of Settings couldn't be shown.",
  },
  {
    screen: "sidebar",
    path: () => "#/inbox",
    replace: { "Mailbox.Sidebar": badFolderName },
    fallback: "The sidebar couldn't be shown.",
  },
];

describe("screen failures", { skip: skip || false }, () => {
  let session, host, browser, rows;
  before(async () => {
    session = await startSeeded(["--messages", "60", "--now", "2026-12-01T10:00:00Z"], { rows: 5 });
    ({ host, browser, rows } = session);
  });
  after(async () => {
    await session?.close();
  });

  for (const c of cases) {
    for (const theme of ["light", "dark"]) {
      it(`${c.screen} falls alone in ${theme}`, async () => {
        const logged = errorLines(host.logFile, c.screen).length;
        const view = await openPage(browser, host, { path: c.path(rows), theme, prepare: (p) => replaceAnswers(p, c.replace) });
        try {
          const fallback = view.getByRole("alert").filter({ hasText: c.fallback });
          await fallback.waitFor();
          assert.equal(await view.getByText("Something went wrong").count(), 0);
          // The list beside it still lists.
          await view.locator(`[data-thread-id="${rows[1].id}"]`).first().waitFor();
          assert.deepEqual(await axeScan(view), [], `${c.screen} in ${theme}`);
          await screenshot(view, `${c.screen.replace(" ", "-")}-${theme}`);

          await until("the error in the program's log", () => errorLines(host.logFile, c.screen).length > logged);
          const lines = errorLines(host.logFile, c.screen);
          assert.equal(lines.length, logged + 1, "logged once");
          const log = readFileSync(host.logFile, "utf8");
          assert.match(log.slice(log.lastIndexOf(`screen error in ${c.screen}:`)), /Error: .*\n[^]*component stack:/);

          // Once the program answers well, Try again brings the screen back.
          await view.unroute("**/api/call");
          await fallback.getByRole("button", { name: "Try again" }).click();
          await until("the screen back", async () => (await view.getByRole("alert").filter({ hasText: c.fallback }).count()) === 0);
          assert.deepEqual(view.problems, []);
        } finally {
          await view.context().close();
        }
      });
    }
  }
});
