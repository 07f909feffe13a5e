// Actions on a seeded profile (e.g. 100,000 messages) against the test host
// in Debian's chromium:
//
//   archive  a click on the toolbar's Archive (or the E key with --keys) to
//            the first frame with the row gone from the list and the next
//            row shown selected (target <= 50 ms p95 over --presses); also
//            to the route switched to that conversation (its pane follows
//            the list's paint)
//   undo     a click on the toast's Undo (or Ctrl+Z with --keys) to the row
//            back in the list (target <= 100 ms p95 over --undos)
//
// Each time is taken in the page, from the event to the first animation
// frame that shows the result.
//
//   cd apps/desktop/frontend && node ../../../bench/page/actions.mjs \
//     --host BUILD/apps/desktop/cmd/varlo-testhost/varlo-testhost \
//     --data XDG_DATA_HOME_OF_A_SEEDED_PROFILE [--presses 50] [--undos 20] [--keys]
import { spawn } from "node:child_process";
import { resolve } from "node:path";
import { createInterface } from "node:readline";
import { parseArgs } from "node:util";
import { launchChromium } from "../../apps/desktop/frontend/e2e/browser.mjs";

const { values } = parseArgs({
  options: {
    host: { type: "string" },
    data: { type: "string" },
    presses: { type: "string", default: "50" },
    undos: { type: "string", default: "20" },
    keys: { type: "boolean", default: false },
  },
});
if (!values.host || !values.data) {
  console.error("usage: actions.mjs --host VARLO_TESTHOST --data XDG_DATA_HOME [--presses N] [--undos N] [--keys]");
  process.exit(2);
}
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];
const summary = (xs) => ({ p50: +pct(xs, 50).toFixed(1), p95: +pct(xs, 95).toFixed(1), max: +Math.max(...xs).toFixed(1), runs: xs.length });

const env = { ...process.env, XDG_DATA_HOME: resolve(values.data) };
const host = spawn(resolve(values.host), [], { env, stdio: ["ignore", "pipe", "ignore"] });
const { url } = JSON.parse(await new Promise((res) => createInterface({ input: host.stdout }).once("line", res)));
const browser = await launchChromium();
try {
  const page = await (await browser.newContext({ viewport: { width: 1360, height: 860 } })).newPage();
  await page.goto(`${url}#/inbox`);
  const rows = page.locator('[role="listbox"][aria-label="Conversations"] [role="option"]');
  await rows.nth(5).waitFor({ timeout: 60_000 });
  await rows.first().click();
  await page.getByRole("toolbar", { name: "Conversation actions" }).waitFor();

  // In the page: fire the action, then watch frames until the open row is
  // gone and the route has the next one selected.
  const archiveOnce = (keys) =>
    page.evaluate(async (keys) => {
      const box = document.querySelector('[role="listbox"][aria-label="Conversations"]');
      const open = () => decodeURIComponent(location.hash.split("?")[0].split("/")[2] ?? "");
      const was = open();
      const ids = [...box.querySelectorAll("[data-thread-id]")].map((e) => e.getAttribute("data-thread-id"));
      const next = ids[ids.indexOf(was) + 1];
      let shown;
      const t0 = performance.now();
      if (keys) document.dispatchEvent(new KeyboardEvent("keydown", { key: "e", bubbles: true }));
      else document.querySelector('[role="toolbar"][aria-label="Conversation actions"] button[aria-label="Archive"]').click();
      return new Promise((res, rej) => {
        const check = () => {
          const gone = !box.querySelector(`[data-thread-id="${CSS.escape(was)}"]`);
          const selected = box.querySelector('[aria-selected="true"]')?.getAttribute("data-thread-id");
          if (gone && selected === next && shown === undefined) shown = performance.now() - t0;
          if (shown !== undefined && open() === next) return res({ ms: shown, routed: performance.now() - t0, was });
          if (performance.now() - t0 > 5000) return rej(new Error(`no removal of ${was} within 5 s`));
          requestAnimationFrame(check);
        };
        check();
      });
    }, keys);

  const undoOnce = (was, keys) =>
    page.evaluate(
      async ({ was, keys }) => {
        const box = document.querySelector('[role="listbox"][aria-label="Conversations"]');
        const t0 = performance.now();
        if (keys) document.dispatchEvent(new KeyboardEvent("keydown", { key: "z", ctrlKey: true, bubbles: true }));
        else [...document.querySelectorAll('[data-testid="toast"] button')].find((b) => b.textContent.startsWith("Undo")).click();
        return new Promise((res, rej) => {
          const check = () => {
            if (box.querySelector(`[data-thread-id="${CSS.escape(was)}"]`)) return res(performance.now() - t0);
            if (performance.now() - t0 > 5000) return rej(new Error(`no row ${was} back within 5 s`));
            requestAnimationFrame(check);
          };
          check();
        });
      },
      { was, keys },
    );

  // Between rounds: the open conversation shown with its toolbar.
  const settle = async () => {
    await page.waitForTimeout(150);
    await page.waitForSelector('[role="toolbar"][aria-label="Conversation actions"] button[aria-label="Archive"]', { timeout: 10_000 });
  };
  const archives = [];
  const routed = [];
  for (let i = 0; i < Number(values.presses); i++) {
    const r = await archiveOnce(values.keys);
    archives.push(r.ms);
    routed.push(r.routed);
    await settle();
  }
  const undos = [];
  for (let i = 0; i < Number(values.undos); i++) {
    const { was } = await archiveOnce(values.keys);
    await page.getByTestId("toast").getByRole("button", { name: /Undo/ }).waitFor();
    await settle();
    undos.push(await undoOnce(was, values.keys));
    await page.waitForTimeout(300);
    // Back on the restored row for the next round.
    await page.locator(`[role="option"][data-thread-id="${was}"]`).click();
    await settle();
  }
  console.log(JSON.stringify(
      { archive_to_next_selected_ms: summary(archives), archive_to_route_switched_ms: summary(routed), undo_to_row_back_ms: summary(undos) }, null, 2));
} finally {
  await browser.close();
  host.kill("SIGTERM");
}
