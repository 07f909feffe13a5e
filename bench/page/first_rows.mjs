// Process start to the first painted thread rows, against the test host in
// Debian's chromium, on a seeded profile (e.g. 100,000 messages):
//
//   start-up   the host's process start to its "ready" line (opening the
//              database, the services, the HTTP listener)
//   page       navigation start to the page's files loaded and run
//              (DOMContentLoaded), to the first call answered, and to the
//              panes rendered ("varlo:frame": the
//              script loaded, the first calls answered: the sidebar)
//   rows       the panes to the first thread rows painted ("varlo:first-rows":
//              the list's call and its render)
//   total      start-up + navigation to rows (the browser is launched
//              beforehand and waits, as the window's web view would)
//
// Cold is the first run; warm the median of the others (target <= 1 s warm).
//
//   cd apps/desktop/frontend && node ../../../bench/page/first_rows.mjs \
//     --host BUILD/apps/desktop/cmd/varlo-testhost/varlo-testhost \
//     --data XDG_DATA_HOME_OF_A_SEEDED_PROFILE [--runs 6] [--path '#/inbox']
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { parseArgs } from "node:util";
import { launchChromium } from "../../apps/desktop/frontend/e2e/browser.mjs";

const { values } = parseArgs({
  options: {
    host: { type: "string" },
    data: { type: "string" },
    runs: { type: "string", default: "6" },
    path: { type: "string", default: "#/inbox" },
  },
});
if (!values.host || !values.data) {
  console.error("usage: first_rows.mjs --host VARLO_TESTHOST --data XDG_DATA_HOME [--runs N] [--path HASH]");
  process.exit(2);
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[s.length >> 1];
};

async function startHost(env) {
  const t0 = performance.timeOrigin + performance.now();
  const child = spawn(resolve(values.host), [], { env, stdio: ["ignore", "pipe", "ignore"] });
  const line = await new Promise((res, rej) => {
    createInterface({ input: child.stdout }).once("line", res);
    child.once("exit", (code) => rej(new Error(`host exited ${code}`)));
  });
  const ready = performance.timeOrigin + performance.now();
  const { url } = JSON.parse(line);
  const stop = () =>
    new Promise((res) => {
      child.once("exit", res);
      child.kill("SIGTERM");
    });
  return { url, startup: ready - t0, stop };
}

const home = mkdtempSync(join(tmpdir(), "varlo-bench-rows-"));
const env = {
  ...process.env,
  HOME: home,
  XDG_DATA_HOME: resolve(values.data),
  XDG_STATE_HOME: join(home, "state"),
  XDG_CONFIG_HOME: join(home, "config"),
  XDG_CACHE_HOME: join(home, "cache"),
};
delete env.VARLO_PROFILE;
delete env.VARLO_DB;

const browser = await launchChromium();
const runs = [];
try {
  for (let i = 0; i < Number(values.runs); i++) {
    const host = await startHost(env);
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    const page = await context.newPage();
    try {
      await page.goto(host.url + values.path);
      const marks = await page.waitForFunction(
        () => {
          const at = (name) => performance.getEntriesByName(name)[0]?.startTime;
          const frame = at("varlo:frame");
          const rows = at("varlo:first-rows");
          if (frame === undefined) return null;
          // A build whose list draws no rows yet still reports its panes.
          if (rows === undefined && performance.now() - frame < 15_000) return null;
          const sidebar = performance
            .getEntriesByType("resource")
            .filter((e) => e.name.endsWith("/api/call"))
            .map((e) => e.responseEnd);
          const nav = performance.getEntriesByType("navigation")[0];
          const files = performance
            .getEntriesByType("resource")
            .filter((e) => /\.(js|css)$/.test(new URL(e.name).pathname))
            .map((e) => e.responseEnd);
          return { frame, rows, firstCall: Math.min(...sidebar), calls: sidebar.length, scripts: nav?.domContentLoadedEventEnd ?? NaN, files: Math.max(nav?.responseEnd ?? 0, ...files) };
        },
        null,
        { timeout: 60_000, polling: 20 },
      );
      const m = await marks.jsonValue();
      const end = m.rows ?? m.frame;
      runs.push({ startup: host.startup, files: m.files, scripts: m.scripts, firstCall: m.firstCall, frame: m.frame, rows: m.rows ?? NaN, total: host.startup + end, what: m.rows === undefined ? "panes" : "rows" });
    } finally {
      await context.close();
      await host.stop();
    }
  }
} finally {
  await browser.close();
  rmSync(home, { recursive: true, force: true });
}

const fmt = (ms) => (Number.isNaN(ms) ? "n/a" : `${(ms / 1000).toFixed(3)}s`);
const warm = runs.slice(1);
const pick = (key) => warm.map((r) => r[key]);
console.log(
  `first-${runs[0].what === "rows" ? "rows " : "panes"} testhost runs=${runs.length} cold=${fmt(runs[0].total)} warm_p50=${fmt(median(pick("total")))} (target <= 1 s warm)`,
);
console.log(
  `  where     start-up=${fmt(median(pick("startup")))} files-fetched=${fmt(median(pick("files")))} page-loaded=${fmt(median(pick("scripts")))} first-call-answered=${fmt(median(pick("firstCall")))} ` +
    `panes=${fmt(median(pick("frame")))} rows-painted=${fmt(median(pick("rows")))} (page times from navigation start)`,
);
