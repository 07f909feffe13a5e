// Adding an IMAP account through the page against loopback Dovecot (with
// Postfix for outgoing mail and discovery answered on loopback): the time
// from the last click ("Continue") to the main window showing the account's
// folders. Target: at most 3 s. Each run is a fresh profile (first start).
//
//   cd apps/desktop/frontend && \
//   VARLO_TESTHOST=<build>/apps/desktop/cmd/varlo-testhost/varlo-testhost \
//   ../../../tests/keyring/run-with-keyring.sh node ../../../bench/page/add-imap-account.mjs [RUNS]
import { join } from "node:path";
import { autoconfigXML, startAccountFakes } from "../../apps/desktop/frontend/e2e/account-fakes.mjs";
import {
  launchBrowser,
  makeProfile,
  missing,
  openPage,
  startDovecot,
  startHost,
  startPostfix,
} from "../../apps/desktop/frontend/e2e/harness.mjs";

const runs = Number(process.argv[2] ?? 5);
const why = missing();
if (why) {
  console.error(`add-imap-account: ${why}`);
  process.exit(2);
}

const dovecot = await startDovecot(["--delivery", "--user", "ann:correct-horse"]);
const postfix = await startPostfix(dovecot);
const fakes = await startAccountFakes();
fakes.state.autoconfig["example.test"] = autoconfigXML({
  domain: "example.test",
  imapPort: dovecot.IMAPS_PORT,
  smtpPort: postfix.STARTTLS_PORT,
});
const browser = await launchBrowser();
const times = [];
try {
  for (let i = 0; i < runs; i++) {
    const profile = makeProfile("varlo-bench-");
    profile.env.SSL_CERT_FILE = dovecot.CA_FILE;
    const host = await startHost(profile, { services: fakes.services(join(profile.home, "browser.log")) });
    try {
      const page = await openPage(browser, host);
      await page.getByRole("button", { name: "Connect other account (IMAP)" }).click();
      await page.getByLabel("Email").fill("ann@example.test");
      await page.getByLabel("Password").fill("correct-horse");
      const started = performance.now();
      await page.getByRole("button", { name: "Continue" }).click();
      await page.getByRole("list", { name: "ann@example.test" }).getByRole("link", { name: "Inbox", exact: true }).waitFor({ timeout: 30_000 });
      times.push(performance.now() - started);
      await page.context().close();
    } finally {
      await host.stop();
      profile.remove();
    }
  }
} finally {
  await browser.close();
  await fakes.stop();
  await postfix.stop();
  await dovecot.stop();
}
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
console.log(
  JSON.stringify({
    bench: "add-imap-account",
    runs: times.length,
    median_ms: Math.round(median),
    max_ms: Math.round(times.at(-1)),
    target_ms: 3000,
    ok: median <= 3000,
  }),
);
