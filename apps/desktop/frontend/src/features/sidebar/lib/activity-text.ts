// The texts of the activity indicator and its popover.
import type { ActivitySnapshot } from "@/lib/activity";
import { formatSyncedAt } from "@/lib/format";

export type IndicatorTone = "error" | "active" | "muted";

export interface IndicatorState {
  text: string;
  tone: IndicatorTone;
  running: boolean;
}

// One line, by priority: a tunnel that is not up, unseen errors, running
// work, the last sync, idle.
export function indicatorState(snapshot: ActivitySnapshot | undefined, twelveHour: boolean, now: Date = new Date()): IndicatorState {
  const running = (snapshot?.operations?.length ?? 0) > 0;
  const tunnel = snapshot?.tunnel?.state;
  if (tunnel === "down" || tunnel === "connecting") {
    return { text: tunnelStateText(tunnel), tone: "error", running };
  }
  const unseen = snapshot?.unseen_errors ?? 0;
  if (unseen > 0) return { text: `${unseen} sync error${unseen === 1 ? "" : "s"}`, tone: "error", running };
  if (running) return { text: "Syncing...", tone: "active", running };
  const synced = snapshot?.last_synced_at ? formatSyncedAt(snapshot.last_synced_at, twelveHour, now) : "";
  if (synced) return { text: `Synced at ${synced}`, tone: "muted", running };
  return { text: "Idle", tone: "muted", running };
}

export function tunnelStateText(state: string): string {
  switch (state) {
    case "up":
      return "SSH tunnel: connected";
    case "connecting":
      return "SSH tunnel: connecting...";
    case "down":
      return "SSH tunnel: down";
    default:
      return state;
  }
}

// The popover's footer line about the tunnel, or null when there is none to
// show.
export function tunnelFooter(tunnel: { state: string; detail: string } | undefined): { text: string; ok: boolean } | null {
  if (!tunnel || tunnel.state === "off" || tunnel.state === "") return null;
  const base = tunnelStateText(tunnel.state);
  return { text: tunnel.detail ? `${base}: ${tunnel.detail}` : base, ok: tunnel.state === "up" };
}

const friendly: [RegExp, string][] = [
  [/authentication failed|AUTHENTICATIONFAILED|invalid_grant|\bHTTP 401\b|Unauthorized/i, "Couldn't sign in to the account"],
  [/\bHTTP 429\b|too many requests|rate limit|THROTTLED/i, "The server is limiting requests"],
  [/i\/o timeout|deadline exceeded|Client\.Timeout|handshake timeout|timed out/i, "The server took too long to respond"],
  [
    /no such host|connection refused|network is unreachable|connection reset|broken pipe|dial tcp|\bEOF\b/i,
    "Couldn't reach the server",
  ],
  // Case as written: "http 500" in a mail subject quoted into an error is
  // not a server status.
  [/\bHTTP 5\d\d\b/, "The server had a problem"],
];

export function friendlyError(message: string): string {
  for (const [pattern, text] of friendly) if (pattern.test(message)) return text;
  return "Something went wrong";
}

// What "Copy" puts on the clipboard: each error as its time and label, then
// its raw message, with a blank line between errors.
export function errorDetailsText(errors: { label: string; message: string; at: string }[]): string {
  return errors.map((e) => `[${e.at}] ${e.label}\n${e.message}`).join("\n\n");
}
