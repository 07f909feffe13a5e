// The two list editors of the settings (allowed image senders, from account
// rules): entries are added, found, selected and removed, and what the page
// shows matches what the program then reads back.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { axeScan, missing, openPage, startSeeded, until } from "./harness.mjs";
import { settingsPath, showTab } from "./settings-support.mjs";

const skip = missing();

describe("settings: list editors", { skip: skip || false }, () => {
  let session, host, browser, view;
  before(async () => {
    session = await startSeeded(["--messages", "20", "--now", "2026-12-01T10:00:00Z"]);
    ({ host, browser } = session);
  });
  after(async () => {
    await view?.close();
    await session?.close();
  });

  it("from account rules: add, search, select all shown, remove", async () => {
    const [first, second] = (await host.call("Accounts.List")) ?? [];
    assert.ok(first && second, "the seed makes at least two accounts");
    view = await openPage(browser, host, { path: settingsPath("accounts") });
    const settings = await showTab(view, "Accounts");
    await settings.getByRole("button", { name: "Manage" }).click();
    const dialog = view.getByRole("dialog", { name: "From account rules" });
    await dialog.waitFor();
    await dialog.getByText("No rules yet. Add an address or a domain above.").waitFor();

    const add = async (pattern, email) => {
      await dialog.getByRole("textbox", { name: "Address or domain" }).fill(pattern);
      await dialog.getByRole("combobox", { name: "Account for the new rule" }).selectOption({ label: email });
      await dialog.getByRole("button", { name: "Add", exact: true }).click();
      await dialog.getByRole("checkbox", { name: pattern, exact: true }).waitFor();
    };
    await add("example.org", first.email);
    await add("ana@example.org", second.email);
    await dialog.getByText("2 rules", { exact: true }).waitFor();

    // A rule's account changes in place.
    await dialog.getByRole("combobox", { name: "Account for example.org" }).selectOption({ label: second.email });
    await until("the rule to move to the second account", async () => {
      const rules = (await host.call("Settings.ListFromAccountRules")) ?? [];
      return rules.find((r) => r.pattern === "example.org")?.account_id === second.id;
    });

    await dialog.getByRole("textbox", { name: "Search rules" }).fill("ana@");
    await dialog.getByText("1 of 2 rules", { exact: true }).waitFor();
    await dialog.getByRole("checkbox", { name: "Select all shown rules" }).click();
    await dialog.getByText("1 selected", { exact: true }).waitFor();
    assert.deepEqual(await axeScan(view), []);
    await dialog.getByRole("button", { name: "Remove", exact: true }).click();
    await until("one rule left", async () => ((await host.call("Settings.ListFromAccountRules")) ?? []).length === 1);
    const left = (await host.call("Settings.ListFromAccountRules")) ?? [];
    assert.equal(left[0].pattern, "example.org");
    await dialog.getByText("0 selected", { exact: true }).waitFor();
    await dialog.getByRole("button", { name: "Done", exact: true }).click();
    await view.getByText("1 rule picks the From account of new messages.").waitFor();
  });

  it("allowed image senders: search, select one, remove", async () => {
    const [first] = (await host.call("Accounts.List")) ?? [];
    // The seed allows a few newsletters already; none is at example.org.
    const seeded = (await host.call("Settings.ListAllowedImageSenders")) ?? [];
    const total = seeded.length + 3;
    for (const sender of ["news@shop.example", "ana@example.org", "bob@example.org"]) {
      await host.call("Settings.AllowImagesFrom", first.id, sender);
    }
    // A fresh page, so the list is read after the senders were added.
    await view.close();
    view = await openPage(browser, host, { path: settingsPath("general") });
    const settings = view.getByRole("dialog", { name: "Settings" });
    await settings.waitFor();
    await settings.getByText(`${total} senders can load images without asking.`).waitFor();
    await settings.getByRole("button", { name: "Manage" }).click();
    const dialog = view.getByRole("dialog", { name: "Allowed image senders" });
    await dialog.getByText(`${total} senders`, { exact: true }).waitFor();
    await dialog.getByRole("textbox", { name: "Search senders" }).fill("example.org");
    await dialog.getByText(`2 of ${total} senders`, { exact: true }).waitFor();
    await dialog.getByRole("checkbox", { name: "bob@example.org", exact: true }).click();
    await dialog.getByRole("button", { name: "Remove", exact: true }).click();
    await until("one sender fewer", async () => ((await host.call("Settings.ListAllowedImageSenders")) ?? []).length === total - 1);
    assert.deepEqual(((await host.call("Settings.ListAllowedImageSenders")) ?? []).sort(), [...seeded, "ana@example.org", "news@shop.example"].sort());
    await dialog.getByText(`1 of ${total - 1} senders`, { exact: true }).waitFor();
    await dialog.getByRole("textbox", { name: "Search senders" }).fill("nobody");
    await dialog.getByText("No senders match “nobody”").waitFor();
  });
});
