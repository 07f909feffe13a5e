// The command palette with 1,000 folders: the time from Ctrl+K until the
// palette has painted its entries (target: at most 100 ms), and the time
// from each typed key until the filtered list has painted (target: at most
// 50 ms per key). The sidebar answer gets 1,000 extra folders in the page's
// transport (the seeded accounts hold a dozen each); everything else is the
// seeded profile. VARLO_BENCH_FOLDERS=0 measures the same without them.
//
//   cd apps/desktop/frontend && \
//   VARLO_TESTHOST=<build>/apps/desktop/cmd/varlo-testhost/varlo-testhost \
//   VARLO_SEED=<build>/tests/seed/varlo-seed \
//   ../../../tests/keyring/run-with-keyring.sh node ../../../bench/page/palette.mjs [RUNS]
import { launchBrowser, makeProfile, missing, openPage, seed, startHost } from "../../apps/desktop/frontend/e2e/harness.mjs";

const runs = Number(process.argv[2] ?? 20);
const extraFolders = Number(process.env.VARLO_BENCH_FOLDERS ?? 1000);
const why = missing();
if (why) {
  console.error(`palette: ${why}`);
  process.exit(2);
}

const words = ["Projects", "Receipts", "Travel", "Clients", "Archive", "Newsletters", "Family", "Invoices", "Reports", "Team"];
function widen(sidebar) {
  const account = sidebar.accounts[0];
  for (let i = 0; i < extraFolders; i++) {
    account.folders.push({
      id: `bench-folder-${i}`,
      account_id: account.account.id,
      provider_id: `bench-${i}`,
      name: `${words[i % words.length]} ${2000 + (i % 27)} ${i}`,
      parent_id: "",
      role: "custom",
      unread_count: i % 7 === 0 ? 1 : 0,
      total_count: 10,
      thread_count: 10,
    });
  }
  return sidebar;
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (p) => s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))].toFixed(1);
  return `median ${at(50)} ms, p95 ${at(95)} ms, max ${at(100)} ms over ${s.length}`;
};

const profile = makeProfile("varlo-bench-");
await seed(profile, ["--messages", "300", "--now", "2026-12-01T10:00:00Z"]);
const host = await startHost(profile, { args: process.env.VARLO_E2E_ASSETS ? ["--assets", process.env.VARLO_E2E_ASSETS] : [] });
const browser = await launchBrowser();
const opens = [];
const keys = [];
let entries = 0;
try {
  const page = await openPage(browser, host, { path: "#/inbox" });
  await page.route("**/api/call", async (route) => {
    const body = route.request().postDataJSON();
    if (body.method !== "Mailbox.Sidebar") return route.continue();
    const answer = await route.fetch();
    return route.fulfill({ json: widen(await answer.json()) });
  });
  await page.reload();
  await page.locator('[role="option"]').first().waitFor();

  for (let i = 0; i <= runs; i++) {
    const result = await page.evaluate(async (text) => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const start = performance.now();
      document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "k", code: "KeyK", ctrlKey: true, bubbles: true, cancelable: true }));
      while (!document.querySelector("[role=dialog] [role=option]")) {
        if (performance.now() - start > 10_000) throw new Error("the palette did not open");
        await frame();
      }
      await frame();
      const open = performance.now() - start;
      const count = document.querySelector("[role=dialog] [role=listbox]").style.height;
      const input = document.querySelector("[role=dialog] input[role=combobox]");
      input.focus();
      const typed = [];
      for (const ch of text) {
        const t = performance.now();
        document.execCommand("insertText", false, ch);
        await frame();
        typed.push(performance.now() - t);
      }
      return { open, count, typed };
    }, "rec 2011");
    if (i > 0) {
      opens.push(result.open);
      keys.push(...result.typed);
    }
    entries = result.count;
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector("[role=dialog] input[role=combobox]"));
  }
} finally {
  await browser.close();
  await host.stop();
  profile.remove();
}
console.log(`palette open (list ${entries} tall, 36 px a row): ${stats(opens)} runs (target <= 100 ms)`);
console.log(`palette filtering per key: ${stats(keys)} keys (target <= 50 ms)`);
