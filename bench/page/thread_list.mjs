// The thread list and search against the test host in Debian's chromium, on
// a seeded profile (e.g. 100,000 messages, 3 or more accounts):
//
//   grow     scroll to the end of the loaded rows to the next 200 rows in
//            the page (target <= 100 ms), median of --grows
//   scroll   frame times while scrolling 2,000 rows of a grown list (target:
//            no frame over 16 ms); the longest frame and how many passed 16.7 ms
//   search   Enter in the search box to the first local result rows in the
//            page (target <= 150 ms median over the query set)
//
//   cd apps/desktop/frontend && node ../../../bench/page/thread_list.mjs \
//     --host BUILD/apps/desktop/cmd/varlo-testhost/varlo-testhost \
//     --data XDG_DATA_HOME_OF_A_SEEDED_PROFILE [--grows 10]
import { spawn } from "node:child_process";
import { resolve } from "node:path";
import { createInterface } from "node:readline";
import { parseArgs } from "node:util";
import { launchChromium } from "../../apps/desktop/frontend/e2e/browser.mjs";

const { values } = parseArgs({
  options: {
    host: { type: "string" },
    data: { type: "string" },
    grows: { type: "string", default: "10" },
    queries: { type: "string", default: "agenda,invoice,budget,launch,roadmap,canary,unsubscribe,review" },
  },
});
if (!values.host || !values.data) {
  console.error("usage: thread_list.mjs --host VARLO_TESTHOST --data XDG_DATA_HOME [--grows N] [--queries a,b,c]");
  process.exit(2);
}
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

const env = { ...process.env, XDG_DATA_HOME: resolve(values.data) };
const host = spawn(resolve(values.host), [], { env, stdio: ["ignore", "pipe", "ignore"] });
const { url } = JSON.parse(await new Promise((res) => createInterface({ input: host.stdout }).once("line", res)));
const browser = await launchChromium();
try {
  const page = await (await browser.newContext({ viewport: { width: 1360, height: 860 } })).newPage();
  await page.goto(`${url}#/inbox`);
  await page.locator('[role="option"]').first().waitFor({ timeout: 60_000 });

  // Grow: the list's height jumps when the next rows are in the page.
  const grows = [];
  for (let i = 0; i < Number(values.grows); i++) {
    const ms = await page.evaluate(
      () =>
        new Promise((res, rej) => {
          const box = document.querySelector('[role="listbox"][aria-label="Conversations"]');
          const scroller = box.parentElement;
          const before = box.offsetHeight;
          const t0 = performance.now();
          scroller.scrollTop = scroller.scrollHeight;
          const check = () => {
            if (box.offsetHeight > before + 1000) return res(performance.now() - t0);
            if (performance.now() - t0 > 10_000) return rej(new Error("no grow within 10 s"));
            requestAnimationFrame(check);
          };
          requestAnimationFrame(check);
        }),
    );
    grows.push(ms);
  }

  // Scroll 2,000 rows of the grown list, one step a frame.
  const frames = await page.evaluate(
    () =>
      new Promise((res) => {
        const box = document.querySelector('[role="listbox"][aria-label="Conversations"]');
        const scroller = box.parentElement;
        scroller.scrollTop = 0;
        const end = Math.min(box.offsetHeight - scroller.clientHeight, 2000 * 105);
        const times = [];
        let last = 0;
        const step = (t) => {
          if (last) times.push(t - last);
          last = t;
          if (scroller.scrollTop >= end - 1) return res(times);
          scroller.scrollTop = Math.min(end, scroller.scrollTop + 420);
          requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      }),
  );

  // Enter to the first local result rows.
  const searches = [];
  const box = page.getByRole("textbox", { name: "Search conversations" });
  for (const q of values.queries.split(",")) {
    await page.getByRole("button", { name: "Clear search" }).click().catch(() => undefined);
    await page.getByRole("listbox", { name: "Conversations" }).waitFor();
    await box.fill(q);
    const ms = await page.evaluate(
      () =>
        new Promise((res) => {
          const input = document.querySelector('input[aria-label="Search conversations"]');
          const t0 = performance.now();
          const check = () => {
            if (document.querySelector('[aria-label="Search results"] [role="option"]')) return res(performance.now() - t0);
            if (document.body.innerText.includes("No results") || performance.now() - t0 > 10_000) return res(null);
            requestAnimationFrame(check);
          };
          input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
          requestAnimationFrame(check);
        }),
    );
    if (ms !== null) searches.push(ms);
  }

  const over = frames.filter((f) => f > 16.7).length;
  console.log(
    JSON.stringify(
      {
        grow_ms: { median: median(grows), max: Math.max(...grows), runs: grows.map(Math.round) },
        scroll: { frames: frames.length, longest_ms: Math.max(...frames), over_16_7ms: over },
        search_enter_to_rows_ms: { median: median(searches), runs: searches.map(Math.round) },
      },
      null,
      2,
    ),
  );
} finally {
  await browser.close();
  host.kill("SIGTERM");
}
