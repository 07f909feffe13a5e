// The conversation pane against the test host in Debian's chromium, on a
// seeded profile:
//
//   open   navigation to a thread (what a click on its row does) to the
//          newest message's body painted: the thread's call, the pane's
//          render, the frame's document built, its script run and its
//          height reported, then two animation frames (target <= 150 ms
//          for a 10-message thread; median and worst of --runs)
//   memory 5 rounds of opening 50 threads one after the other; after each
//          round a garbage collection and the renderer's JS heap, DOM nodes,
//          documents and frames (target: the heap grows <= 10 % from the
//          first round to the last)
//
//   cd apps/desktop/frontend && node ../../../bench/page/thread_view.mjs \
//     --host BUILD/apps/desktop/cmd/varlo-testhost/varlo-testhost \
//     --seed BUILD/tests/seed/varlo-seed [--messages 3000] [--runs 20] [--isolate]
import { parseArgs } from "node:util";
import { createRequire } from "node:module";
import { chromiumPath } from "../../apps/desktop/frontend/e2e/browser.mjs";
import { makeProfile, openPage, seed, startHost } from "../../apps/desktop/frontend/e2e/harness.mjs";

const { chromium } = createRequire(new URL("../../apps/desktop/frontend/package.json", import.meta.url))("playwright-core");

const { values } = parseArgs({
  options: {
    host: { type: "string" },
    seed: { type: "string" },
    messages: { type: "string", default: "3000" },
    runs: { type: "string", default: "20" },
    isolate: { type: "boolean", default: false },
  },
});
if (!values.host || !values.seed) {
  console.error("usage: thread_view.mjs --host VARLO_TESTHOST --seed VARLO_SEED [--messages N] [--runs N]");
  process.exit(2);
}
process.env.VARLO_TESTHOST = values.host;
process.env.VARLO_SEED = values.seed;

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

const profile = makeProfile("varlo-bench-view-");
await seed(profile, ["--messages", values.messages, "--now", "2026-12-01T10:00:00Z"]);
const host = await startHost(profile);
// The window's WebKitGTK keeps a message frame in the page's own web
// process; chromium by default starts a process for every sandboxed frame,
// which alone costs hundreds of milliseconds per frame on a busy machine.
// The bench measures the window's way unless --isolate is given.
const browser = await chromium.launch({
  executablePath: chromiumPath,
  args: [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--no-first-run",
    "--disable-background-networking",
    ...(values.isolate ? [] : ["--disable-features=IsolateSandboxedIframes"]),
  ],
});
async function run() {
  const rows = await host.call("Threads.List", { folder_id: "", all_inboxes: true, limit: 2000 });
  // The thread nearest ten messages, and fifty others to cycle through.
  const ten = [...rows].sort((a, b) => Math.abs(a.message_count - 10) - Math.abs(b.message_count - 10))[0];
  const fifty = rows.filter((r) => r.id !== ten.id).slice(0, 50);
  const page = await openPage(browser, host, { path: "#/inbox", width: 1360, height: 860 });
  await page.waitForSelector("section[aria-label=Conversation], main, #root > *");

  // Navigates to the thread and answers the time to its newest body painted.
  const open = (id) =>
    page.evaluate(
      (tid) =>
        new Promise((res, rej) => {
          const t0 = performance.now();
          let shown = 0;
          const timer = setTimeout(() => rej(new Error(`thread ${tid} never painted`)), 20_000);
          const check = () => {
            const f = document.querySelector(`section[data-thread-id="${tid}"] li[data-expanded] iframe[data-message-frame], section[data-thread-id="${tid}"] li[data-expanded] .whitespace-pre-wrap`);
            if (f && !shown) shown = performance.now() - t0;
            if (f && (f.tagName !== "IFRAME" || f.style.height !== "160px")) {
              obs.disconnect();
              requestAnimationFrame(() =>
                requestAnimationFrame(() => {
                  clearTimeout(timer);
                  res([performance.now() - t0, shown]);
                }),
              );
              return true;
            }
            return false;
          };
          const obs = new MutationObserver(check);
          obs.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["style"] });
          location.hash = `#/inbox/${tid}`;
        }),
      id,
    );
  const away = () => page.evaluate(() => (location.hash = "#/inbox"));

  const times = [];
  const frameShown = [];
  for (let k = 0; k < Number(values.runs); k++) {
    await away();
    // A fresh fetch each time, as a first click on the row would make.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    const [total, shown] = await open(ten.id);
    times.push(total);
    frameShown.push(shown);
  }
  console.log(
    `open ${ten.message_count}-message thread: first ${times[0].toFixed(1)} ms, median ${median(times.slice(1)).toFixed(1)} ms, worst ${Math.max(...times.slice(1)).toFixed(1)} ms (target <= 150 ms); of which the frame in the pane: median ${median(frameShown.slice(1)).toFixed(1)} ms`,
  );
  if (process.env.VARLO_BENCH_OPEN_ONLY) return;

  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const sample = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    const { metrics } = await cdp.send("Performance.getMetrics");
    const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
    return { heap: m.JSHeapUsedSize, nodes: m.Nodes, documents: m.Documents, frames: m.Frames };
  };
  const rounds = [];
  for (let round = 0; round < 5; round++) {
    for (const r of fifty) await open(r.id).catch(() => undefined);
    await away();
    rounds.push(await sample());
  }
  for (const [k, r] of rounds.entries()) {
    console.log(
      `round ${k + 1}: heap ${(r.heap / 1048576).toFixed(2)} MiB, nodes ${r.nodes}, documents ${r.documents}, frames ${r.frames}`,
    );
  }
  const growth = (rounds[4].heap / rounds[0].heap - 1) * 100;
  console.log(`heap growth round 1 to 5: ${growth.toFixed(1)} % (target <= 10 %)`);
}
try {
  await run();
} finally {
  await browser.close();
  await host.stop();
  profile.remove();
}
