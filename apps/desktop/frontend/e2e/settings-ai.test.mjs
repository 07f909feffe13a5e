// The AI tab with the real agent server: agent access starts off and
// varlo-cli is refused; the switch turns it on, an account is set to read
// only, the tab links varlo-cli into ~/.local/bin without a prompt, and the
// linked tool then reads that account but cannot draft from it. An agent's
// change in another account appears in the activity list while the tab is
// open ("agents:activity").
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import { missing, openPage, screenshot, startSeeded, until } from "./harness.mjs";
import { fallback, failureNear, settingsPath } from "./settings-support.mjs";

const execFileP = promisify(execFile);
const skip = missing();

describe("settings: AI", { skip: skip || false }, () => {
  let session, profile, host, browser, page, accounts, cliPath;
  // Runs the linked tool; answers its exit status and parsed JSON output.
  const cli = async (...args) => {
    try {
      const { stdout } = await execFileP(cliPath, [...args, "--json", "--agent", "e2e-agent"], { env: profile.env, timeout: 60_000 });
      return { status: 0, out: JSON.parse(stdout) };
    } catch (err) {
      if (typeof err.code !== "number") throw err;
      let out;
      try {
        out = JSON.parse(err.stdout);
      } catch {
        out = { raw: err.stdout, stderr: err.stderr };
      }
      return { status: err.code, out };
    }
  };

  before(async () => {
    session = await startSeeded(["--messages", "100", "--now", "2026-12-01T10:00:00Z"]);
    ({ profile, host, browser } = session);
    accounts = (await host.call("Mailbox.Sidebar")).accounts.map((a) => a.account);
    cliPath = join(profile.home, ".local/bin/varlo-cli");
    page = await openPage(browser, host, { path: settingsPath("ai") });
  });
  after(async () => {
    await session?.close();
  });

  it("turns agent access on, sets an account to read only and links varlo-cli, which then reads but cannot draft", async () => {
    const dialog = page.getByRole("dialog", { name: "Settings" });
    const access = dialog.getByRole("switch", { name: "Let AI agents use Varlo" });
    await until("the switch to load, off", async () => (await access.getAttribute("aria-checked")) === "false" && (await access.isEnabled()));
    assert.equal(await dialog.getByText("Command line tool").count(), 0, "the sections wait for the switch");
    await screenshot(page, "ai-off");

    await host.fail({ "Agents.SetAgentAccessEnabled": "" });
    try {
      await access.click();
      await until("the switch's fallback", async () => (await failureNear(access).textContent()) === fallback);
      await until("the switch back off", async () => (await access.getAttribute("aria-checked")) === "false");
    } finally {
      await host.fail({});
    }
    await access.click();
    await until("agent access on", async () => (await host.call("Agents.AgentAccessEnabled")) === true);
    await dialog.getByText("Command line tool").waitFor();

    const [reader, actor] = accounts;
    const level = dialog.getByLabel(`Agent access for ${reader.email}`, { exact: true });
    // The first enabling raises every account to "act"; the page reads it back.
    await until("the raised level shown", async () => (await level.inputValue()) === "act");
    await level.selectOption("read");
    await until("read only saved", async () => (await host.call("Agents.AgentAccessLevels"))[reader.id] === "read");
    await host.fail({ "Agents.SetAgentAccessLevel": "no such account" });
    try {
      await level.selectOption("none");
      await until("the level's failure text", async () => (await failureNear(level).textContent()) === "no such account");
      await until("the level back to read", async () => (await level.inputValue()) === "read");
    } finally {
      await host.fail({});
    }

    await dialog.getByRole("button", { name: "Install", exact: true }).first().waitFor();
    const toolRow = dialog.locator("section", { hasText: "Command line tool" });
    await toolRow.getByRole("button", { name: "Install" }).click();
    await toolRow.getByText(`Installed. Agents run it as varlo-cli (${cliPath}).`).waitFor();
    assert.equal((await host.call("Agents.CommandLineToolStatus")).state, "installed");
    await screenshot(page, "ai-on");

    const listed = await cli("list", "--account", reader.email);
    assert.equal(listed.status, 0, JSON.stringify(listed.out));
    const drafted = await cli("draft", "new", "--account", reader.email, "--to", "someone@example.com", "--subject", "Hi", "--body", "Hello");
    assert.equal(drafted.status, 1, JSON.stringify(drafted.out));
    assert.match(JSON.stringify(drafted.out), /read/i);
    assert.equal((await cli("list", "--account", actor.email)).status, 0);
  });

  it("shows an agent's change in the activity list as it happens", async () => {
    const dialog = page.getByRole("dialog", { name: "Settings" });
    const actor = accounts[1];
    await dialog.getByText("Nothing yet.").waitFor();
    const listed = await cli("list", "--account", actor.email);
    const threads = listed.out.threads ?? listed.out;
    const thread = Array.isArray(threads) ? threads[0] : undefined;
    assert.ok(thread?.id, JSON.stringify(listed.out).slice(0, 300));
    const archived = await cli("archive", thread.id);
    assert.equal(archived.status, 0, JSON.stringify(archived.out));

    const list = dialog.getByRole("list", { name: "Recent activity" });
    await list.waitFor();
    assert.match(await list.textContent(), /e2e-agent/);
    assert.match(await list.textContent(), new RegExp(actor.email.replace(/[.]/g, "\\.")));
    await screenshot(page, "ai-activity");

    await dialog.getByRole("button", { name: "Clear" }).click();
    await dialog.getByText("Nothing yet.").waitFor();
    assert.deepEqual(await host.call("Agents.AgentActivity"), []);
  });
});
