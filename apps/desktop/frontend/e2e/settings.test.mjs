// The settings dialog in a browser against the test host: every control
// saves at once and reads back through its getter, a failing setter shows
// its text or the screen's fallback while the control falls back to the
// stored value, hidden folders leave the sidebar, the network form saves
// only on Save.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { missing, openPage, startSeeded, until } from "./harness.mjs";
import { fallback, failureNear, selectControl, settingsPath, showTab, switchControl } from "./settings-support.mjs";

const skip = missing();

describe("settings", { skip: skip || false }, () => {
  let session, host, browser, page, accounts;
  before(async () => {
    session = await startSeeded(["--messages", "200", "--now", "2026-12-01T10:00:00Z"]);
    ({ host, browser } = session);
    accounts = (await host.call("Mailbox.Sidebar")).accounts;
    page = await openPage(browser, host, { path: settingsPath("general") });
    await page.getByRole("dialog", { name: "Settings" }).waitFor();
  });
  after(async () => {
    await session?.close();
  });

  // Each control: its getter, two values to save, and the text a failing
  // setter answers (blank: the screen's fallback shows).
  const general = [
    { name: "appearance", control: selectControl("Appearance"), getter: "Settings.Theme", setter: "Settings.SetTheme", values: ["dark", "light"], error: "" },
    { name: "notifications", control: switchControl("New-mail notifications"), getter: "Settings.NotificationsEnabled", setter: "Settings.SetNotificationsEnabled", values: [false, true], error: "the settings store is read-only" },
    { name: "check for mail", control: selectControl("Check for mail"), getter: "Settings.PollIntervalSeconds", setter: "Settings.SetPollIntervalSeconds", values: ["900", "60"], error: "", fromGetter: String },
    { name: "time format", control: selectControl("Time format"), getter: "Settings.TimeFormat", setter: "Settings.SetTimeFormat", values: ["24", "12"], error: "  " },
    { name: "remote images", control: switchControl("Always load remote images"), getter: "Settings.RemoteImagesAlwaysLoad", setter: "Settings.SetRemoteImagesAlwaysLoad", values: [true, false], error: "disk full" },
  ];

  for (const c of general) {
    it(`General: ${c.name} reads back after a change and falls back when its setter fails`, async () => {
      const dialog = await showTab(page, "General");
      const el = c.control.locate(dialog);
      const fromGetter = c.fromGetter ?? ((v) => v);
      const [saved, refused] = c.values;

      await c.control.change(el, saved);
      await until(`${c.getter} to answer ${saved}`, async () => fromGetter(await host.call(c.getter)) === saved);
      await until(`the control to read ${saved}`, async () => (await c.control.read(el)) === saved);

      await host.fail({ [c.setter]: c.error });
      try {
        await c.control.change(el, refused);
        const shown = c.error.trim() === "" ? fallback : c.error;
        await until(`"${shown}" under the control`, async () => (await failureNear(el).textContent()) === shown);
        await until(`the control to fall back to ${saved}`, async () => (await c.control.read(el)) === saved);
        assert.equal(fromGetter(await host.call(c.getter)), saved);
      } finally {
        await host.fail({});
      }
      // The next save goes through and clears the message.
      await c.control.change(el, refused);
      await until(`${c.getter} to answer ${refused}`, async () => fromGetter(await host.call(c.getter)) === refused);
      assert.equal(await failureNear(el).count(), 0);
    });
  }

  it("General: the theme applies to the page at once and stays after a failed save", async () => {
    const dialog = await showTab(page, "General");
    const theme = selectControl("Appearance");
    await theme.change(theme.locate(dialog), "dark");
    await until("the dark theme", () => page.evaluate(() => document.documentElement.classList.contains("dark") && localStorage.getItem("varlo.theme") === "dark"));
    await host.fail({ "Settings.SetTheme": "" });
    try {
      await theme.change(theme.locate(dialog), "light");
      await until("the stored theme to come back", () => page.evaluate(() => document.documentElement.classList.contains("dark")));
    } finally {
      await host.fail({});
    }
    await theme.change(theme.locate(dialog), "light");
    await until("the light theme saved", async () => (await host.call("Settings.Theme")) === "light");
  });

  it("Signatures: a changed text saves when the field is left, and a failure says so", async () => {
    const dialog = await showTab(page, "Signatures");
    const [first, second] = accounts;
    const field = dialog.getByLabel(second.account.email, { exact: true });
    await field.fill("Best,\nAlex");
    await field.blur();
    await until("the signature saved", async () => (await host.call("Settings.GetAccountSignature", second.account.id)) === "Best,\nAlex");

    await host.fail({ "Settings.SetSignature": "" });
    try {
      await field.fill("Cheers");
      await field.blur();
      await until("the signature fallback", async () => (await failureNear(field, "div").textContent()) === "Couldn't save the signature. Try again.");
      assert.equal(await host.call("Settings.GetAccountSignature", second.account.id), "Best,\nAlex");
    } finally {
      await host.fail({});
    }

    // Turning the shared signature on while it is empty takes the first
    // account's own non-empty signature.
    await host.call("Settings.SetSignature", first.account.id, "");
    await host.call("Settings.SetSharedSignature", "");
    await page.reload();
    const again = page.getByRole("dialog", { name: "Settings" });
    await again.getByRole("checkbox", { name: "Use one signature for all accounts" }).click();
    await until("the shared signature on", async () => (await host.call("Settings.SharedSignatureEnabled")) === true);
    assert.equal(await host.call("Settings.SharedSignature"), "Best,\nAlex");
    await until("the shared text shown", async () => (await again.getByLabel("All accounts", { exact: true }).inputValue()) === "Best,\nAlex");

    await host.fail({ "Settings.SetSharedSignatureEnabled": "" });
    try {
      await again.getByRole("checkbox", { name: "Use one signature for all accounts" }).click();
      await until("the fallback under the check box", () => again.getByText(fallback).isVisible());
      assert.equal(await again.getByRole("checkbox", { name: "Use one signature for all accounts" }).getAttribute("aria-checked"), "true");
    } finally {
      await host.fail({});
    }
    await again.getByRole("checkbox", { name: "Use one signature for all accounts" }).click();
    await until("the shared signature off", async () => (await host.call("Settings.SharedSignatureEnabled")) === false);
  });

  it("Accounts: moving the second account up saves the whole order; the first cannot move up", async () => {
    const dialog = await showTab(page, "Accounts");
    const ids = accounts.map((a) => a.account.id);
    const [a, b] = accounts.map((x) => x.account.email);
    assert.equal(await dialog.getByRole("button", { name: `Move ${a} up` }).isDisabled(), true);
    assert.equal(await dialog.getByRole("button", { name: `Move ${accounts.at(-1).account.email} down` }).isDisabled(), true);

    await dialog.getByRole("button", { name: `Move ${b} up` }).click();
    const swapped = [ids[1], ids[0], ...ids.slice(2)];
    await until("the swapped order saved", async () => JSON.stringify(await host.call("Settings.AccountOrder")) === JSON.stringify(swapped));
    await until("the list to follow the saved order", async () => (await dialog.getByRole("button", { name: `Move ${b} up` }).isDisabled()) === true);

    await host.fail({ "Settings.SetAccountOrder": "" });
    try {
      await dialog.getByRole("button", { name: `Move ${a} up` }).click();
      await until("the order fallback", () => dialog.getByText("Couldn't save account order. Try again.").isVisible());
      assert.deepEqual(await host.call("Settings.AccountOrder"), swapped);
    } finally {
      await host.fail({});
    }
    await dialog.getByRole("button", { name: `Move ${a} up` }).click();
    await until("the first order back", async () => JSON.stringify(await host.call("Settings.AccountOrder")) === JSON.stringify(ids));
  });

  it("Folders: a hidden folder leaves the sidebar and comes back when shown", async () => {
    const dialog = await showTab(page, "Folders");
    const account = accounts[0].account;
    await dialog.getByLabel("Folder account").selectOption(account.id);
    // A folder the sidebar shows (the seed hides some of its own).
    const folder = accounts[0].folders.find((f) => f.role === "" || f.role === "custom") ?? accounts[0].folders.at(-1);
    const link = page.locator(`nav a[href*="/f/${folder.id}"]`);
    const toggle = dialog.getByRole("switch", { name: `Show ${folder.name} in sidebar`, exact: true });
    await link.first().waitFor();
    const inSidebar = async () => (await host.call("Mailbox.Sidebar")).accounts.some((a) => a.folders.some((f) => f.id === folder.id));

    await toggle.click();
    await until("the folder gone from the sidebar's data", async () => !(await inSidebar()));
    await until("the folder's link gone from the page", async () => (await link.count()) === 0);
    assert.ok((await host.call("Settings.HiddenFolderIDs", account.id)).includes(folder.id));
    assert.equal(await toggle.getAttribute("aria-checked"), "false");

    await host.fail({ "Settings.SetFolderShown": "" });
    try {
      await toggle.click();
      await until("the folder fallback", async () => (await failureNear(toggle).textContent()) === "Couldn't save folder visibility.");
      await until("the switch back off", async () => (await toggle.getAttribute("aria-checked")) === "false");
    } finally {
      await host.fail({});
    }
    await toggle.click();
    await until("the folder's link back", async () => (await link.count()) === 1);
    assert.ok(await inSidebar());
  });

  it("Network: nothing is saved before Save; letters in a port are sent as 0; failures show in place", async () => {
    const dialog = await showTab(page, "Network");
    const before = await host.call("Network.GetNetworkConfig");
    await dialog.getByLabel("SOCKS5 proxy").check();
    const port = dialog.getByLabel("Port", { exact: true });
    await port.fill("10a80");
    await showTab(page, "General");
    assert.deepEqual(await host.call("Network.GetNetworkConfig"), before, "leaving the form saves nothing");

    await showTab(page, "Network");
    await dialog.getByLabel("SOCKS5 proxy").check();
    await dialog.getByLabel("Port", { exact: true }).fill("10a80");
    await dialog.getByRole("button", { name: "Save" }).click();
    // The program refuses a SOCKS5 proxy on port 0 with its own sentence.
    const refusal = dialog.getByRole("alert");
    await refusal.waitFor();
    assert.match(await refusal.textContent(), /port/i);

    await host.fail({ "Network.SetNetworkConfig": "" });
    try {
      await dialog.getByLabel("Port", { exact: true }).fill("1080");
      await dialog.getByRole("button", { name: "Save" }).click();
      await until("the network fallback", async () => (await dialog.getByRole("alert").textContent()) === "Couldn't save network settings.");
    } finally {
      await host.fail({});
    }
    await dialog.getByLabel("Direct connection").check();
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.getByText("Saved. Applies immediately.").waitFor();
    assert.equal((await host.call("Network.GetNetworkConfig")).mode, "direct");
  });
});
