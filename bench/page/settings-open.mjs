// Opening the settings dialog: the time from the click on a route link that
// adds `settings` to the address until the General tab's controls show
// their loaded values. Target: at most 100 ms. The page is loaded once;
// each run closes the dialog (Escape) and opens it again, so the settings
// are read afresh only when the cache has let them go stale.
//
//   cd apps/desktop/frontend && \
//   VARLO_TESTHOST=<build>/apps/desktop/cmd/varlo-testhost/varlo-testhost \
//   VARLO_SEED=<build>/tests/seed/varlo-seed \
//   ../../../tests/keyring/run-with-keyring.sh node ../../../bench/page/settings-open.mjs [RUNS]
import { launchBrowser, makeProfile, missing, openPage, seed, startHost } from "../../apps/desktop/frontend/e2e/harness.mjs";

const runs = Number(process.argv[2] ?? 20);
const why = missing();
if (why) {
  console.error(`settings-open: ${why}`);
  process.exit(2);
}

const profile = makeProfile("varlo-bench-");
await seed(profile, ["--messages", "2000", "--now", "2026-12-01T10:00:00Z"]);
const host = await startHost(profile);
const browser = await launchBrowser();
const times = { first: 0, warm: [] };
try {
  const page = await openPage(browser, host, { path: "#/inbox" });
  await page.locator("nav").first().waitFor();
  for (let i = 0; i <= runs; i++) {
    const ms = await page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const start = performance.now();
          // The router's own navigation, as the sidebar's settings button does.
          location.hash = "#/inbox?settings=general";
          const done = () => {
            const dialog = document.querySelector('[role="dialog"]');
            const notifications = dialog?.querySelector('[role="switch"][aria-label="New-mail notifications"]');
            const poll = dialog?.querySelector('select[aria-label="Check for mail"]');
            return notifications && poll && !notifications.hasAttribute("data-disabled");
          };
          const tick = () => {
            if (done()) return resolve(performance.now() - start);
            if (performance.now() - start > 10_000) return reject(new Error("the dialog did not open"));
            requestAnimationFrame(tick);
          };
          tick();
        }),
    );
    if (i === 0) times.first = ms;
    else times.warm.push(ms);
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector('[role="dialog"]'));
  }
} finally {
  await browser.close();
  await host.stop();
  profile.remove();
}
const sorted = [...times.warm].sort((a, b) => a - b);
const pct = (p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))].toFixed(1);
console.log(`settings dialog open: first ${times.first.toFixed(1)} ms; then median ${pct(50)} ms, p90 ${pct(90)} ms, max ${pct(100)} ms over ${sorted.length} runs (target <= 100 ms)`);
