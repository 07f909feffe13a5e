import { describe, expect, it } from "vitest";
import type { ActivitySnapshot } from "@/lib/activity";
import { errorDetailsText, friendlyError, indicatorState, tunnelFooter } from "./activity-text";
import { folderBadge, mailboxEntries } from "./entries";

describe("mailbox entries", () => {
  it.each([
    [0, 0, ["inbox"]],
    [1, 0, ["outbox", "inbox"]],
    [0, 3, ["inbox", "snoozed"]],
    [2, 5, ["outbox", "inbox", "snoozed"]],
  ])("outbox %i, snoozed %i → %j", (outbox, snoozed, entries) => {
    expect(mailboxEntries(outbox, snoozed)).toEqual(entries);
  });
});

describe("folder badges", () => {
  it.each([
    ["drafts", 0, 4, 4],
    ["drafts", 3, 0, null],
    ["inbox", 7, 30, 7],
    ["inbox", 0, 30, null],
    ["custom", 2, 2, 2],
  ])("%s unread %i threads %i → %s", (role, unread, threads, badge) => {
    expect(folderBadge({ role, unread_count: unread, thread_count: threads })).toBe(badge);
  });
});

function snapshot(over: Partial<ActivitySnapshot> = {}): ActivitySnapshot {
  return { operations: [], tunnel: { state: "off", detail: "" }, errors: [], unseen_errors: 0, last_synced_at: "", ...over };
}
const op = { id: "o1", label: "Syncing ann@example.com", started_at: "", stage: "" };
const now = new Date(2026, 2, 3, 21, 30);

describe("the indicator's line", () => {
  it.each([
    ["nothing yet", undefined, "Idle", "muted", false],
    ["idle", snapshot(), "Idle", "muted", false],
    ["synced today", snapshot({ last_synced_at: new Date(2026, 2, 3, 21, 5).toISOString() }), "Synced at 21:05", "muted", false],
    ["synced before", snapshot({ last_synced_at: new Date(2026, 2, 1, 9, 0).toISOString() }), "Synced at 1 Mar, 09:00", "muted", false],
    ["running", snapshot({ operations: [op], last_synced_at: now.toISOString() }), "Syncing...", "active", true],
    ["one error over a running sync", snapshot({ operations: [op], unseen_errors: 1 }), "1 sync error", "error", true],
    ["errors", snapshot({ unseen_errors: 3 }), "3 sync errors", "error", false],
    ["tunnel down over errors", snapshot({ unseen_errors: 2, tunnel: { state: "down", detail: "x" } }), "SSH tunnel: down", "error", false],
    ["tunnel connecting", snapshot({ operations: [op], tunnel: { state: "connecting", detail: "" } }), "SSH tunnel: connecting...", "error", true],
    ["tunnel up is no news", snapshot({ tunnel: { state: "up", detail: "" } }), "Idle", "muted", false],
  ])("%s", (_, snap, text, tone, running) => {
    expect(indicatorState(snap, false, now)).toEqual({ text, tone, running });
  });

  it("reads seen errors as over once acknowledged", () => {
    const before = snapshot({ operations: [op], unseen_errors: 1, errors: [{ label: "a", message: "b", at: "" }] });
    expect(indicatorState(before, false, now).text).toBe("1 sync error");
    expect(indicatorState({ ...before, unseen_errors: 0 }, false, now).text).toBe("Syncing...");
  });
});

describe("the popover's tunnel line", () => {
  it.each([
    [{ state: "off", detail: "" }, null],
    [{ state: "up", detail: "" }, { text: "SSH tunnel: connected", ok: true }],
    [{ state: "up", detail: "via bastion" }, { text: "SSH tunnel: connected: via bastion", ok: true }],
    [{ state: "down", detail: "connection refused" }, { text: "SSH tunnel: down: connection refused", ok: false }],
    [{ state: "weird", detail: "" }, { text: "weird", ok: false }],
  ])("%j", (tunnel, footer) => {
    expect(tunnelFooter(tunnel)).toEqual(footer);
  });
});

describe("friendly error texts", () => {
  it.each([
    ["imap: AUTHENTICATIONFAILED Invalid credentials", "Couldn't sign in to the account"],
    ["oauth2: invalid_grant", "Couldn't sign in to the account"],
    ["graph: HTTP 401: token expired", "Couldn't sign in to the account"],
    ["graph: HTTP 4012 odd", "Something went wrong"],
    ["graph: HTTP 429: Too many requests", "The server is limiting requests"],
    ["provider: throttled", "The server is limiting requests"],
    ["dial tcp 142.250.27.95:443: i/o timeout", "The server took too long to respond"],
    ["context deadline exceeded", "The server took too long to respond"],
    ["dial tcp: lookup imap.example.com: no such host", "Couldn't reach the server"],
    ["read: connection reset by peer", "Couldn't reach the server"],
    ["unexpected EOF", "Couldn't reach the server"],
    ["GEOFENCE blocked", "Something went wrong"],
    ["gmail: HTTP 503: backend error", "The server had a problem"],
    ["gmail: http 503: backend error", "Something went wrong"],
    ["HTTP 5000", "Something went wrong"],
    ["", "Something went wrong"],
  ])("%j → %s", (message, text) => {
    expect(friendlyError(message)).toBe(text);
  });
});

it("copies error details as time, label and raw message, blank line between", () => {
  expect(
    errorDetailsText([
      { label: "Sync ann", message: "dial tcp: i/o timeout", at: "2026-03-03T21:05:00Z" },
      { label: "Send", message: "line1\nline2", at: "2026-03-03T21:00:00Z" },
    ]),
  ).toBe("[2026-03-03T21:05:00Z] Sync ann\ndial tcp: i/o timeout\n\n[2026-03-03T21:00:00Z] Send\nline1\nline2");
});
