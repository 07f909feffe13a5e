#!/usr/bin/env node
// End to end in Debian's chromium against the real test host: the page loads
// with the host's token, its first bound call reaches the services, a call
// and an event cross the host's transport from the page's origin, the
// content policy refuses nothing of the page's own, and the stored dark theme
// is already applied at the first frame. Screenshots of the start screen in
// both themes at the window's minimum size are kept in --out.
//
//   node e2e/smoke.mjs --host <varlo-testhost> [--out <dir>] [--assets <dist>]
//
// --assets serves a built page from a folder instead of the host's own.
//
// Exits 77 (skipped) when chromium is missing.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { chromiumPath, launchChromium } from "./browser.mjs";
import { hostReady, makeProfile, withTimeout } from "./harness.mjs";

const args = process.argv.slice(2);
const flag = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && args[i + 1] ? args[i + 1] : fallback;
};
const hostPath = flag("--host", process.env.VARLO_TESTHOST);
const outDir = resolve(flag("--out", "test-results/smoke"));
const assets = flag("--assets", "");

if (!existsSync(chromiumPath)) {
  console.log(`smoke: SKIP: ${chromiumPath} is missing (scripts/deps installs chromium)`);
  process.exit(77);
}
if (!hostPath || !existsSync(hostPath)) {
  console.error(`smoke: no test host at ${hostPath ?? "(none given)"}`);
  process.exit(1);
}
mkdirSync(outDir, { recursive: true });

const failures = [];
const check = (ok, what) => {
  console.log(`${ok ? "ok" : "FAIL"} ${what}`);
  if (!ok) failures.push(what);
};
// A throwaway profile: the host runs the program's own start-up on it.
const profile = makeProfile("varlo-smoke-");
const { env } = profile;

const host = spawn(hostPath, assets ? ["--assets", resolve(assets)] : [], { env, stdio: ["ignore", "pipe", "inherit"] });
const hostExited = new Promise((res) => host.on("exit", (code, signal) => res({ code, signal })));
let browser;
try {
  const { url, token } = await hostReady(host, 30_000);

  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1000, height: 640 } });
  const page = await context.newPage();
  const policyViolations = [];
  page.on("console", (msg) => {
    if (/Content Security Policy|Refused to/i.test(msg.text())) policyViolations.push(msg.text());
  });

  // 1. The page with the token: its own first call (the sidebar) decides
  // what it shows, and an empty profile shows the welcome screen.
  await page.goto(url);
  await page.getByText("Welcome to Varlo").waitFor({ timeout: 15_000 });
  check((await page.title()) === "Varlo", 'the title is "Varlo"');
  await page.screenshot({ path: join(outDir, "start-light.png") });

  // 2. A call and a failing call from the page's origin.
  const call = (method, callArgs) =>
    page.evaluate(
      async ([m, a, t]) => {
        const r = await fetch("/api/call", {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Varlo-Token": t },
          body: JSON.stringify({ method: m, args: a }),
        });
        return { status: r.status, body: await r.text() };
      },
      [method, callArgs, token],
    );
  const theme = await call("Settings.Theme", []);
  check(theme.status === 200 && JSON.parse(theme.body) === "system", `Settings.Theme answers "system" (${theme.body})`);
  const bad = await call("Settings.SetTheme", ["purple"]);
  check(
    bad.status >= 400 && JSON.parse(bad.body).error === "theme must be one of system, light, dark",
    `a refused call answers its error text (${bad.body})`,
  );

  // 3. An event from the program reaches the page: clearing the activity
  // errors is followed by "activity:changed".
  const event = await page.evaluate(async (t) => {
    const source = new EventSource(`/api/events?token=${encodeURIComponent(t)}`);
    const got = new Promise((res) => source.addEventListener("activity:changed", (e) => res(e.data)));
    await new Promise((res) => (source.onopen = res));
    await fetch("/api/call", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Varlo-Token": t },
      body: JSON.stringify({ method: "Network.ClearErrors", args: [] }),
    });
    const data = await Promise.race([got, new Promise((res) => setTimeout(() => res(null), 10_000))]);
    source.close();
    return data;
  }, token);
  check(event !== null && "unseen_errors" in JSON.parse(event), '"activity:changed" arrived with the snapshot');

  // 4. Dark: the program's setting and the stored copy say dark; the first
  // frame after a reload is already dark.
  check((await call("Settings.SetTheme", ["dark"])).status === 200, "Settings.SetTheme dark");
  await page.evaluate(() => localStorage.setItem("varlo.theme", "dark"));
  await page.addInitScript(() => {
    requestAnimationFrame(() => {
      window.__firstFrame = {
        dark: document.documentElement.classList.contains("dark"),
        background: document.body ? getComputedStyle(document.body).backgroundColor : "",
      };
    });
  });
  await page.reload();
  await page.getByText("Welcome to Varlo").waitFor({ timeout: 15_000 });
  const first = await page.evaluate(() => window.__firstFrame);
  check(first?.dark === true, `the first frame is dark (${JSON.stringify(first)})`);
  await page.screenshot({ path: join(outDir, "start-dark.png") });

  check(policyViolations.length === 0, `the content policy refused nothing (${policyViolations.join(" | ")})`);
} catch (err) {
  failures.push(err.message);
  console.log(`FAIL ${err.message}`);
} finally {
  await browser?.close().catch(() => undefined);
  host.kill("SIGTERM");
  const exit = await withTimeout(hostExited, 10_000, "test host shutdown").catch(() => {
    host.kill("SIGKILL");
    return null;
  });
  if (!exit) failures.push("the test host did not stop on SIGTERM within 10 s");
  profile.remove();
}

console.log(`smoke: ${failures.length === 0 ? 1 : 0} passed, ${failures.length === 0 ? 0 : 1} failed`);
process.exit(failures.length === 0 ? 0 : 1);
