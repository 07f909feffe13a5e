// The Network tab's SSH test against the project's sshd on loopback, with
// the client key in a private ssh-agent and the server's key in the
// profile's known_hosts: a host that is not known fails with the program's
// sentence, the known one connects.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import { launchBrowser, makeProfile, missing, openPage, screenshot, seed, source, startHost, until } from "./harness.mjs";
import { settingsPath } from "./settings-support.mjs";

const run = promisify(execFile);
const skip = missing();

describe("settings: network", { skip: skip || false }, () => {
  let profile, host, browser, page, dir, agent, sshd;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "varlo-e2e-sshd-"));
    const { stdout } = await run(join(source, "tests/sshd/start-sshd.sh"), [dir], { timeout: 60_000 });
    sshd = Object.fromEntries(stdout.trim().split("\n").map((l) => [l.slice(0, l.indexOf("=")), l.slice(l.indexOf("=") + 1)]));
    const socket = join(dir, "agent.sock");
    agent = spawn("/usr/bin/ssh-agent", ["-D", "-a", socket], { stdio: "ignore" });
    await until("the ssh-agent to take the key", async () => {
      try {
        await run("/usr/bin/ssh-add", ["-q", sshd.CLIENT_KEY], { env: { ...process.env, SSH_AUTH_SOCK: socket } });
        return true;
      } catch {
        return false;
      }
    });

    profile = makeProfile();
    profile.env.SSH_AUTH_SOCK = socket;
    mkdirSync(join(profile.home, ".ssh"), { mode: 0o700 });
    const hostKey = readFileSync(sshd.HOST_KEY_PUB, "utf8").trim().split(" ").slice(0, 2).join(" ");
    writeFileSync(join(profile.home, ".ssh/known_hosts"), `[127.0.0.1]:${sshd.SSH_PORT} ${hostKey}\n`, { mode: 0o600 });
    await seed(profile, ["--messages", "50", "--now", "2026-12-01T10:00:00Z"]);
    host = await startHost(profile);
    browser = await launchBrowser();
    page = await openPage(browser, host, { path: settingsPath("network") });
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    agent?.kill();
    try {
      process.kill(Number(readFileSync(sshd.PID_FILE, "utf8")));
    } catch {
      // already gone
    }
    profile?.remove();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it("a host missing from known_hosts fails; the known one connects", async () => {
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.getByLabel("SSH tunnel").check();
    const test = dialog.getByRole("button", { name: "Test connection" });
    assert.equal(await test.isDisabled(), true, "no test without a host");

    await dialog.getByLabel("Host", { exact: true }).fill("localhost");
    await dialog.getByLabel("Port", { exact: true }).fill(sshd.SSH_PORT);
    await dialog.getByLabel("User", { exact: true }).fill(sshd.SSH_USER);
    await test.click();
    const failure = dialog.getByRole("alert");
    await failure.waitFor({ timeout: 30_000 });
    assert.match(await failure.textContent(), /known_hosts/);
    await screenshot(page, "network-ssh-failed");

    await dialog.getByLabel("Host", { exact: true }).fill("127.0.0.1");
    await test.click();
    const ok = dialog.getByRole("status");
    await ok.waitFor({ timeout: 30_000 });
    assert.equal(await ok.textContent(), `Connected as ${sshd.SSH_USER}@127.0.0.1:${sshd.SSH_PORT}`);
    assert.equal(await failure.count(), 0);
    await screenshot(page, "network-ssh-connected");
    // Testing saves nothing.
    assert.notEqual((await host.call("Network.GetNetworkConfig")).mode, "ssh");
  });
});
