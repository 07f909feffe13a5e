// Loopback stand-ins for the services that account sign-in and discovery
// talk to: the settings database (autoconfig documents by domain), the
// OAuth token and Google revocation endpoints, Microsoft Graph's /me and
// Fastmail's JMAP session. The browser step of a sign-in is completed by
// the test itself: it reads the consent page's address from the test
// host's browser log and calls the program's loopback callback with a code.
import { existsSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { withTimeout } from "./harness.mjs";

export function autoconfigXML({ domain, imapPort, imapSocket = "SSL", smtpPort, smtpSocket = "STARTTLS", host = "127.0.0.1" }) {
  return `<?xml version="1.0"?>
<clientConfig version="1.1"><emailProvider id="${domain}"><domain>${domain}</domain>
<incomingServer type="imap"><hostname>${host}</hostname><port>${imapPort}</port><socketType>${imapSocket}</socketType><username>%EMAILLOCALPART%</username><authentication>password-cleartext</authentication></incomingServer>
<outgoingServer type="smtp"><hostname>${host}</hostname><port>${smtpPort}</port><socketType>${smtpSocket}</socketType><username>%EMAILLOCALPART%</username><authentication>password-cleartext</authentication></outgoingServer>
</emailProvider></clientConfig>`;
}

/**
 * Starts the fakes. `state` may be changed by the test at any time:
 * autoconfig (domain → XML), graphEmail, stallRevocations. Counters:
 * revocations, tokenRequests.
 */
export async function startAccountFakes() {
  const state = { autoconfig: {}, graphEmail: "", stallRevocations: false, revocations: 0, tokenRequests: 0, ispdbRequests: [] };
  const stalled = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const url = new URL(req.url, "http://127.0.0.1");
      const json = (status, value) => {
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(JSON.stringify(value));
      };
      if (req.method === "GET" && url.pathname.startsWith("/ispdb/")) {
        const domain = decodeURIComponent(url.pathname.slice("/ispdb/".length));
        state.ispdbRequests.push(domain);
        const xml = state.autoconfig[domain];
        if (!xml) return json(404, { error: "not found" });
        res.writeHead(200, { "Content-Type": "text/xml" });
        return res.end(xml);
      }
      if (req.method === "POST" && url.pathname.endsWith("/token")) {
        state.tokenRequests++;
        return json(200, { access_token: "fake-access", refresh_token: "fake-refresh", expires_in: 3600, token_type: "Bearer" });
      }
      if (req.method === "GET" && url.pathname === "/graph/me") {
        return json(200, { mail: state.graphEmail, userPrincipalName: state.graphEmail });
      }
      if (req.method === "POST" && url.pathname === "/google/revoke") {
        state.revocations++;
        // A revocation that never answers holds the removal in place, so a
        // test can end the program in the middle of it.
        if (state.stallRevocations) return void stalled.push(res);
        return json(200, {});
      }
      if (url.pathname === "/jmap/session") {
        return json(401, { type: "about:blank", status: 401, detail: "Authentication failed" });
      }
      json(404, { error: "no such fake" });
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    state,
    origin,
    // The --services keys that point the program here; `browserLog` is the
    // file the host writes consent pages to.
    services: (browserLog) => ({
      google_client_id: "test-google-client",
      google_client_secret: "test-google-secret",
      microsoft_client_id: "test-microsoft-client",
      google_auth_url: `${origin}/google/auth`,
      google_token_url: `${origin}/google/token`,
      gmail_base_url: `${origin}/gmail/`,
      google_revoke_url: `${origin}/google/revoke`,
      microsoft_identity_base: `${origin}/ms/`,
      graph_endpoint: `${origin}/graph`,
      fastmail_session: `${origin}/jmap/session`,
      ispdb_base: `${origin}/ispdb`,
      autoconfig_urls: [`${origin}/own/{domain}`],
      probe_guesses: false,
      browser_log: browserLog,
    }),
    stop: async () => {
      for (const res of stalled) res.destroy();
      server.closeAllConnections?.();
      await new Promise((r) => server.close(r));
    },
  };
}

/** The consent pages the host has opened so far (newest last). */
export function openedPages(browserLog) {
  if (!existsSync(browserLog)) return [];
  return readFileSync(browserLog, "utf8").split("\n").filter(Boolean);
}

/** Waits for the `n`th consent page (1-based) and answers its address. */
export async function waitForConsentPage(browserLog, n = 1) {
  return withTimeout(
    (async () => {
      for (;;) {
        const pages = openedPages(browserLog);
        if (pages.length >= n) return pages[n - 1];
        await new Promise((r) => setTimeout(r, 50));
      }
    })(),
    15_000,
    "consent page",
  );
}

/** Plays the browser: the provider approved, back to the program's callback. */
export async function approveConsent(consentURL) {
  const u = new URL(consentURL);
  const redirect = u.searchParams.get("redirect_uri");
  const state = u.searchParams.get("state");
  const r = await fetch(`${redirect}?code=fake-code&state=${encodeURIComponent(state)}`);
  return r.status;
}
