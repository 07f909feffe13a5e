// What the page's browser tests share: a throwaway profile, the seeding
// tool, the test host, the project's mail servers, Debian's chromium, an
// accessibility scan and screenshots kept as artefacts.
//
// Tests are `e2e/*.test.mjs` files run with node's own runner (node --test);
// ctest runs each one inside a private keyring session and passes, in the
// environment:
//   VARLO_TESTHOST  the test host program
//   VARLO_SEED      the seeding tool
//   VARLO_E2E_OUT   where screenshots go (one folder per test file)
//   VARLO_SOURCE    the repository's root (for tests/dovecot and friends)
import { spawn, execFile } from "node:child_process";
import { chmodSync, closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { basename, join, resolve } from "node:path";
import net from "node:net";
import { createInterface } from "node:readline";
import { promisify } from "node:util";
import { chromiumPath, launchChromium } from "./browser.mjs";

const run = promisify(execFile);
const require = createRequire(import.meta.url);

export const source = resolve(process.env.VARLO_SOURCE ?? join(import.meta.dirname, "../../../.."));

/** Whether chromium and the test host are there; tests skip otherwise. */
export function missing() {
  if (!existsSync(chromiumPath)) return `${chromiumPath} is missing (scripts/deps installs chromium)`;
  if (!process.env.VARLO_TESTHOST || !existsSync(process.env.VARLO_TESTHOST)) return "VARLO_TESTHOST names no test host";
  return "";
}

export const withTimeout = (promise, ms, what) => {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: timed out after ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
};

/**
 * Polls `check` (sync or async) until it answers something truthy, and
 * answers that; a throw counts as "not yet". Fails naming `what` and the
 * last answer or error after `ms`.
 */
export async function until(what, check, ms = 30_000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/**
 * A throwaway home with its own XDG folders; `remove()` deletes it. The
 * environment is what the host and the seeding tool run with.
 */
export function makeProfile(prefix = "varlo-e2e-") {
  const home = mkdtempSync(join(tmpdir(), prefix));
  const env = { ...process.env, HOME: home };
  for (const [name, sub] of [
    ["XDG_DATA_HOME", "data"],
    ["XDG_STATE_HOME", "state"],
    ["XDG_CONFIG_HOME", "config"],
    ["XDG_CACHE_HOME", "cache"],
  ]) {
    env[name] = join(home, sub);
    mkdirSync(env[name], { recursive: true });
  }
  delete env.VARLO_PROFILE;
  delete env.VARLO_DB;
  return { home, env, remove: () => rmSync(home, { recursive: true, force: true }) };
}

/**
 * Fills the profile with the seeding tool (accounts of every kind and
 * realistic mail); `args` are the tool's own (--messages, --now, --theme,
 * --setting KEY=VALUE ...). Answers the tool's JSON summary.
 */
export async function seed(profile, args = []) {
  const tool = process.env.VARLO_SEED;
  if (!tool || !existsSync(tool)) throw new Error("VARLO_SEED names no seeding tool");
  const { stdout } = await run(tool, args, { env: profile.env, maxBuffer: 16 << 20, timeout: 300_000 });
  return JSON.parse(stdout);
}

/** The host's arguments that serve a freshly built dist/ (VARLO_E2E_ASSETS) instead of its own. */
const assetArgs = () => (process.env.VARLO_E2E_ASSETS ? ["--assets", process.env.VARLO_E2E_ASSETS] : []);

/**
 * The usual start of a test file: a fresh profile filled by the seeding tool
 * with `seedArgs`, the test host on it (serving VARLO_E2E_ASSETS when set)
 * and a browser. With `rows`, also that many threads of All Inboxes, top
 * first. Answers { profile, host, browser, summary, rows, close }; `close()`
 * undoes it all, and a failed start undoes what it had started.
 */
export async function startSeeded(seedArgs, { rows = 0 } = {}) {
  const profile = makeProfile();
  let host, browser;
  const close = async () => {
    await browser?.close();
    await host?.stop();
    profile.remove();
  };
  try {
    const summary = await seed(profile, seedArgs);
    host = await startHost(profile, { args: assetArgs() });
    browser = await launchBrowser();
    const first = rows
      ? await host.call("Threads.List", { folder_id: "", all_inboxes: true, unread_only: false, limit: rows, after: "" })
      : [];
    return { profile, host, browser, summary, rows: first, close };
  } catch (err) {
    await close().catch(() => undefined);
    throw err;
  }
}

/**
 * What a just spawned test host prints first, { url, token, ... }; fails
 * when it exits before, prints something else or says nothing for `ms`.
 */
export function hostReady(host, ms) {
  return withTimeout(
    new Promise((res, reject) => {
      createInterface({ input: host.stdout }).once("line", (line) => {
        try {
          res(JSON.parse(line));
        } catch (err) {
          reject(new Error(`test host said ${line}: ${err.message}`));
        }
      });
      host.once("exit", (code) => reject(new Error(`test host exited with ${code} before it was ready`)));
    }),
    ms,
    "test host start",
  );
}

/**
 * Starts the test host on the profile. Answers { url, token, call, fail, stop, logFile }:
 * `call(method, ...args)` is a bound call from outside the page (the same
 * transport the page uses) that answers the result or throws the error text;
 * `fail({"Service.Method": "error text", ...})` makes those methods fail
 * (the text may be blank) until the next `fail` replaces the set.
 */
export async function startHost(profile, { args = [], dialogs, services } = {}) {
  const hostArgs = [...args];
  if (dialogs) hostArgs.push("--dialogs", dialogs);
  // `services` points sign-in and discovery at loopback fakes (the keys of
  // the test host's --services file).
  if (services) {
    const file = join(profile.home, "services.json");
    writeFileSync(file, JSON.stringify(services));
    hostArgs.push("--services", file);
  }
  // The program's log goes to a file in the profile (its path is `logFile`),
  // or to the test's own output with VARLO_E2E_VERBOSE=1.
  const logFile = join(profile.home, "host.log");
  const log = process.env.VARLO_E2E_VERBOSE ? "inherit" : openSync(logFile, "a");
  const host = spawn(process.env.VARLO_TESTHOST, hostArgs, { env: profile.env, stdio: ["ignore", "pipe", log] });
  if (typeof log === "number") closeSync(log);
  const exited = new Promise((res) => host.on("exit", (code, signal) => res({ code, signal })));
  let ready;
  try {
    ready = await hostReady(host, 60_000);
  } catch (err) {
    host.kill("SIGKILL");
    throw err;
  }
  const { url, token } = ready;
  const origin = new URL(url).origin;
  const call = async (method, ...callArgs) => {
    const r = await fetch(`${origin}/api/call`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Varlo-Token": token, Origin: origin },
      body: JSON.stringify({ method, args: callArgs }),
    });
    const body = await r.text();
    if (!r.ok) throw new Error(JSON.parse(body).error ?? body);
    return body === "" ? null : JSON.parse(body);
  };
  const fail = async (failures = {}) => {
    const r = await fetch(`${origin}/api/fail`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Varlo-Token": token, Origin: origin },
      body: JSON.stringify(failures),
    });
    if (!r.ok) throw new Error(`/api/fail: ${await r.text()}`);
  };
  const stop = async () => {
    host.kill("SIGTERM");
    const exit = await withTimeout(exited, 15_000, "test host shutdown").catch(() => {
      host.kill("SIGKILL");
      return null;
    });
    if (!exit) throw new Error("the test host did not stop on SIGTERM within 15 s");
    return exit;
  };
  return { url, token, origin, call, fail, stop, process: host, exited, logFile };
}

// The KEY=VALUE lines the server scripts print, as an object.
const keyValues = (stdout) =>
  Object.fromEntries(
    stdout
      .split("\n")
      .filter((l) => l.includes("="))
      .map((l) => [l.slice(0, l.indexOf("=")), l.slice(l.indexOf("=") + 1)]),
  );

/**
 * A throwaway Dovecot (tests/dovecot/start-dovecot.sh with `options`).
 * Answers its KEY=VALUE lines as an object (IMAP_PORT, IMAPS_PORT, CA_FILE,
 * ...) with `stop()`.
 */
export async function startDovecot(options = []) {
  const dir = mkdtempSync(join(tmpdir(), "varlo-e2e-dovecot-"));
  const { stdout } = await run(join(source, "tests/dovecot/start-dovecot.sh"), [dir, ...options], { timeout: 60_000 });
  const out = keyValues(stdout);
  out.dir = dir;
  out.stop = async () => {
    await run(join(source, "tests/dovecot/stop-dovecot.sh"), [dir], { timeout: 30_000 }).catch(() => undefined);
    rmSync(dir, { recursive: true, force: true });
  };
  return out;
}

/**
 * A throwaway Postfix (tests/smtp/start-postfix.sh) that takes submissions
 * and delivers into `dovecot`, which must have been started with
 * "--delivery". Answers { PORT, STARTTLS_PORT, stop() }.
 */
export async function startPostfix(dovecot) {
  const dir = mkdtempSync(join(tmpdir(), "varlo-e2e-postfix-"));
  // Postfix runs its daemons as its own user, which must reach the folder.
  chmodSync(dir, 0o755);
  const tls = join(dovecot.dir, "tls");
  const { stdout } = await run(
    join(source, "tests/smtp/start-postfix.sh"),
    [dir, "--lmtp-port", dovecot.LMTP_PORT, "--auth-port", dovecot.AUTH_PORT, "--cert", join(tls, "server.pem"), "--key", join(tls, "server.key")],
    { timeout: 60_000 },
  );
  const out = keyValues(stdout);
  out.stop = async () => {
    await run(join(source, "tests/smtp/stop-postfix.sh"), [dir], { timeout: 30_000 }).catch(() => undefined);
    rmSync(dir, { recursive: true, force: true });
  };
  return out;
}

/** Debian's chromium, headless and off the network. */
export const launchBrowser = launchChromium;

/**
 * A page of the host at `path` (a hash route such as "#/inbox"), in the
 * given theme and size (the window's minimum, 1000 x 640, by default).
 * Content-policy refusals and page errors are collected in `page.problems`.
 */
export async function openPage(browser, host, { path = "", theme = "light", width = 1000, height = 640, prepare } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme: theme });
  const page = await context.newPage();
  page.problems = [];
  page.on("console", (msg) => {
    if (/Content Security Policy|Refused to/i.test(msg.text())) page.problems.push(msg.text());
  });
  page.on("pageerror", (err) => page.problems.push(`page error: ${err.message}`));
  await context.addInitScript((t) => localStorage.setItem("varlo.theme", t), theme);
  // Routes set here see the page's first calls, which may be over by the time goto returns.
  await prepare?.(page);
  await page.goto(host.url + path);
  return page;
}

/**
 * Runs axe-core over the page (frames included) and answers the serious
 * and critical violations, each as "rule: target".
 */
export async function axeScan(page, { exclude = [] } = {}) {
  const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
  await page.evaluate(axeSource);
  const result = await page.evaluate(
    async (ex) => window.axe.run(ex.length ? { exclude: ex.map((s) => [s]) } : document, { resultTypes: ["violations"] }),
    exclude,
  );
  return result.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(" ")} (${v.help})`));
}

/**
 * Keeps a screenshot under $VARLO_E2E_OUT/<test file>/<name>.png (or
 * test-results/e2e when run by hand) and answers its path.
 */
export async function screenshot(page, name, options = {}) {
  const test = basename(process.argv[1] ?? "e2e", ".test.mjs");
  const dir = join(resolve(process.env.VARLO_E2E_OUT ?? "test-results/e2e"), test);
  mkdirSync(dir, { recursive: true });
  const path = join(dir, `${name}.png`);
  await page.screenshot({ path, ...options });
  return path;
}

/**
 * Hands one message (lines joined by "\n") from `from` to Dovecot's LMTP
 * service on `port` for `to`.
 */
export async function deliverLmtp(port, from, to, message) {
  const socket = net.connect(Number(port), "127.0.0.1");
  const replies = createInterface({ input: socket })[Symbol.asyncIterator]();
  const expect = async (code) => {
    for (;;) {
      const { value, done } = await replies.next();
      if (done) throw new Error(`LMTP closed while waiting for ${code}`);
      if (/^\d{3} /.test(value)) {
        if (!value.startsWith(code)) throw new Error(`LMTP said ${value}, wanted ${code}`);
        return;
      }
    }
  };
  const say = async (line, code) => {
    socket.write(`${line}\r\n`);
    await expect(code);
  };
  await expect("220");
  await say("LHLO test", "250");
  await say(`MAIL FROM:<${from}>`, "250");
  await say(`RCPT TO:<${to}>`, "250");
  await say("DATA", "354");
  await say(`${message.replace(/\r?\n/g, "\r\n")}\r\n.`, "250");
  socket.end("QUIT\r\n");
}
