// The composer against the test host in Debian's chromium, on a seeded
// profile:
//
//   open    a click on Reply in a conversation of about 20 messages to the
//           reply's body focused and a frame painted: StartReply, the
//           dialog's render, the editor (loaded on first use; the first run
//           includes that load) built on the quoted text (target <= 150 ms;
//           first, median and worst of --runs)
//   typing  keys typed into a reply whose body holds 200 KB of quoted
//           text, each key's event to the next painted frame (target: p95
//           <= 16 ms)
//   attach  a 20 MB file picked with "Attach" to its chip shown: read as
//           base64, through the bridge, written to the draft's files
//           (target <= 2 s), and the longest frame meanwhile (target: none
//           over 100 ms)
//
//   cd apps/desktop/frontend && node ../../../bench/page/composer.mjs \
//     --host BUILD/apps/desktop/cmd/varlo-testhost/varlo-testhost \
//     --seed BUILD/tests/seed/varlo-seed [--messages 3000] [--runs 10]
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { launchBrowser, makeProfile, openPage, seed, startHost } from "../../apps/desktop/frontend/e2e/harness.mjs";

const { values } = parseArgs({
  options: {
    host: { type: "string" },
    seed: { type: "string" },
    messages: { type: "string", default: "3000" },
    runs: { type: "string", default: "10" },
  },
});
if (!values.host || !values.seed) {
  console.error("usage: composer.mjs --host VARLO_TESTHOST --seed VARLO_SEED [--messages N] [--runs N]");
  process.exit(2);
}
process.env.VARLO_TESTHOST = values.host;
process.env.VARLO_SEED = values.seed;

// The test host's CPU time so far in ms (user + system, from /proc): a
// figure the machine's load moves far less than the wall time.
const hostCpu = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) * 10;
};
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];

const profile = makeProfile("varlo-bench-composer-");
await seed(profile, ["--messages", values.messages, "--now", "2026-12-01T10:00:00Z"]);
const host = await startHost(profile);
const browser = await launchBrowser();
try {
  const rows = await host.call("Threads.List", { folder_id: "", all_inboxes: true, limit: 2000 });
  const thread = [...rows].sort((a, b) => Math.abs(a.message_count - 20) - Math.abs(b.message_count - 20))[0];
  const page = await openPage(browser, host, { path: `#/inbox/${thread.id}`, width: 1360, height: 860 });
  const reply = page.getByRole("button", { name: "Reply", exact: true });
  const dialog = page.getByRole("dialog", { name: "New message" });
  await reply.waitFor();

  // Click to the body focused, then a painted frame.
  const openReply = () =>
    page.evaluate(
      () =>
        new Promise((res, rej) => {
          const button = [...document.querySelectorAll("button")].find((b) => b.getAttribute("aria-label") === "Reply");
          const timer = setTimeout(() => rej(new Error("the reply never took the focus")), 20_000);
          const t0 = performance.now();
          const check = () => {
            if (document.activeElement?.closest?.(".ProseMirror")) {
              requestAnimationFrame(() =>
                setTimeout(() => {
                  clearTimeout(timer);
                  res(performance.now() - t0);
                }),
              );
            } else requestAnimationFrame(check);
          };
          button.click();
          check();
        }),
    );
  const closeUntouched = async () => {
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  };

  const opens = [];
  for (let k = 0; k < Number(values.runs); k++) {
    opens.push(await openReply());
    await closeUntouched();
  }
  console.log(
    `open reply (${thread.message_count} messages): first ${opens[0].toFixed(1)} ms, median ${median(opens.slice(1)).toFixed(1)} ms, worst ${Math.max(...opens.slice(1)).toFixed(1)} ms (target <= 150 ms)`,
  );

  // Typing over 200 KB of quoted text.
  await openReply();
  const quoted = await page.evaluate(() => {
    const para = (i) => `<p>Line ${i} of the earlier message, quoted in full with its ordinary running text and a few more words.</p>`;
    let html = "<blockquote>";
    for (let i = 0; html.length < 200_000; i++) html += para(i);
    html += "</blockquote>";
    const data = new DataTransfer();
    data.setData("text/html", html);
    data.setData("text/plain", "quoted");
    const body = document.querySelector(".ProseMirror");
    body.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    return body.innerHTML.length;
  });
  await page.evaluate(() => {
    window.__keyPaints = [];
    document.addEventListener(
      "keydown",
      (e) => {
        const at = e.timeStamp;
        requestAnimationFrame(() => setTimeout(() => window.__keyPaints.push(performance.now() - at)));
      },
      true,
    );
    const body = document.querySelector(".ProseMirror");
    body.focus();
  });
  await page.keyboard.press("Control+Home");
  // Layouts and their time per key, which the machine's load moves far less
  // than the paint times: a read of layout between two writes shows up here
  // as more than one layout a key.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const metrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  const m0 = await metrics();
  await page.keyboard.type("Thanks, that works for me. See you on Friday at noon; I will bring the figures.", { delay: 40 });
  await page.waitForTimeout(300);
  const m1 = await metrics();
  const paints = await page.evaluate(() => window.__keyPaints);
  console.log(
    `key to paint over ${(quoted / 1024).toFixed(0)} KB of body: p50 ${pct(paints, 50).toFixed(1)} ms, p95 ${pct(paints, 95).toFixed(1)} ms, worst ${Math.max(...paints).toFixed(1)} ms over ${paints.length} keys (target p95 <= 16 ms)`,
  );
  const per = (name, scale = 1) => ((m1[name] - m0[name]) * scale) / paints.length;
  console.log(
    `  per key: ${per("LayoutCount").toFixed(2)} layouts (${per("LayoutDuration", 1000).toFixed(2)} ms), ${per("RecalcStyleCount").toFixed(2)} style passes (${per("RecalcStyleDuration", 1000).toFixed(2)} ms), script ${per("ScriptDuration", 1000).toFixed(2)} ms`,
  );

  // A 20 MB attachment.
  const file = join(profile.home, "big.bin");
  writeFileSync(file, Buffer.alloc(20 * 1024 * 1024, 7));
  await page.evaluate(() => {
    window.__frames = { last: performance.now(), worst: 0, on: true };
    const tick = (now) => {
      const f = window.__frames;
      f.worst = Math.max(f.worst, now - f.last);
      f.last = now;
      if (f.on) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    const input = document.querySelector('[role="dialog"] input[type="file"]');
    input.addEventListener("change", () => (window.__attachStart = performance.now()), { capture: true, once: true });
  });
  const cpu0 = hostCpu(host.process.pid);
  await dialog.locator('input[type="file"]').setInputFiles(file);
  await dialog.getByRole("button", { name: /^big\.bin, / }).waitFor({ timeout: 60_000 });
  const [took, worst] = await page.evaluate(() => {
    window.__frames.on = false;
    return [performance.now() - window.__attachStart, window.__frames.worst];
  });
  const cpu = hostCpu(host.process.pid) - cpu0;
  console.log(
    `attach 20 MB: ${took.toFixed(0)} ms (target <= 2000 ms), longest frame ${worst.toFixed(0)} ms (target <= 100 ms), test host CPU ${cpu} ms`,
  );
  await dialog.getByRole("button", { name: "Discard" }).click();
  await page.context().close();
} finally {
  await browser.close();
  await host.stop();
  profile.remove();
}
