import { QueryClient } from "@tanstack/react-query";
import { describe, expect, it } from "vitest";
import { RemovalController, revocationCancelled, type Removal } from "./account-removal";
import { queryKeys } from "@/lib/query-keys";

const google = { id: "a1", email: "ann@example.org", kind: "gmail", transport: "api" };
const imap = { id: "a2", email: "bo@example.org", kind: "imap", transport: "imap" };

type Script = Partial<Record<"beginRemoval" | "revokeGoogleGrant" | "remove" | "removalStatus" | "removalStatuses", unknown>>;

// A controller whose calls answer from `script` (a thrown value rejects)
// and record their order; polling is driven by hand.
function setup(script: Script = {}) {
  const calls: string[] = [];
  const answer = (name: keyof Script) => async (...args: unknown[]): Promise<never> => {
    calls.push(`${name}(${args.join(",")})`);
    const a = script[name];
    if (a instanceof Rejection) throw a.value;
    return (a ?? undefined) as never;
  };
  const queryClient = new QueryClient();
  queryClient.setQueryData(queryKeys.sidebar, {
    all_inboxes_unread: 0,
    accounts: [{ account: google, folders: [] }, { account: imap, folders: [] }],
  });
  queryClient.setQueryData(queryKeys.threads, ["cached"]);
  let tick: (() => void) | null = null;
  const c = new RemovalController({
    calls: {
      beginRemoval: answer("beginRemoval"),
      revokeGoogleGrant: answer("revokeGoogleGrant"),
      remove: answer("remove"),
      removalStatus: answer("removalStatus"),
      removalStatuses: answer("removalStatuses"),
    },
    queryClient,
    setTimer: (fn) => ((tick = fn), 1),
    clearTimer: () => (tick = null),
  });
  const seen: (Removal | null)[] = [];
  c.subscribe(() => seen.push(c.get()));
  return { c, calls, queryClient, seen, tick: () => tick?.() };
}

class Rejection {
  constructor(readonly value: unknown) {}
}
const reject = (value: unknown) => new Rejection(value);

const sidebarIds = (qc: QueryClient) =>
  (qc.getQueryData(queryKeys.sidebar) as { accounts: { account: { id: string } }[] }).accounts.map((a) => a.account.id);

describe("removing an account", () => {
  it.each([
    ["a Google API account with the switch on", google, true, "pending", ["beginRemoval(a1,true)", "revokeGoogleGrant(a1)", "remove(a1)"], "succeeded"],
    ["a Google API account with the switch off", google, false, "skipped", ["beginRemoval(a1,false)", "remove(a1)"], "skipped"],
    ["an IMAP account", imap, true, "not-applicable", ["beginRemoval(a2,false)", "remove(a2)"], "not-applicable"],
  ] as const)("%s", async (_, account, revoke, first, order, last) => {
    const { c, calls, queryClient, seen } = setup();
    await c.start(account, revoke);
    expect(seen[0]).toMatchObject({ status: "removing", phase: "", revocation: first, cleanupStarted: false });
    expect(calls).toEqual(order);
    expect(c.get()).toMatchObject({ status: "removed", revocation: last });
    expect(sidebarIds(queryClient)).not.toContain(account.id);
    expect(queryClient.getQueryData(queryKeys.threads)).toBeUndefined();
  });

  it("goes on with the cleanup when revocation is cancelled or fails", async () => {
    for (const [failure, state] of [
      [revocationCancelled, "cancelled"],
      ["Google access could not be revoked", "failed"],
    ]) {
      const { c, calls } = setup({ revokeGoogleGrant: reject(failure) });
      await c.start(google, true);
      expect(calls).toContain("remove(a1)");
      expect(c.get()).toMatchObject({ status: "removed", revocation: state });
    }
  });

  it("fails without cleanup when it cannot begin, and the retry asks Google again", async () => {
    const script: Script = { beginRemoval: reject("account is busy") };
    const { c, calls, queryClient } = setup(script);
    await c.start(google, true);
    expect(c.get()).toMatchObject({ status: "failed", cleanupStarted: false, revocation: "not-started" });
    expect(sidebarIds(queryClient)).toContain("a1");
    delete script.beginRemoval;
    calls.length = 0;
    await c.retry();
    expect(calls).toEqual(["beginRemoval(a1,true)", "revokeGoogleGrant(a1)", "remove(a1)"]);
    expect(c.get()).toMatchObject({ status: "removed", revocation: "succeeded" });
  });

  it("shows the phase where a started cleanup stopped, and a retry does not revoke again", async () => {
    const script: Script = { remove: reject("disk full"), removalStatus: { account_id: "a1", phase: "filesystem" } };
    const { c, calls, queryClient } = setup(script);
    await c.start(google, true);
    expect(c.get()).toMatchObject({ status: "failed", phase: "filesystem", cleanupStarted: true, revocation: "succeeded" });
    // The page forgets the account's mail once its cleanup has begun.
    expect(sidebarIds(queryClient)).not.toContain("a1");
    delete script.remove;
    calls.length = 0;
    await c.retry();
    expect(calls).toEqual(["beginRemoval(a1,false)", "remove(a1)"]);
  });

  it("polls the phase while removing, and stops after", async () => {
    let release!: () => void;
    const { c, tick } = setup({ removalStatus: { account_id: "a2", phase: "database" } });
    const slow = new Promise<void>((r) => (release = r));
    (c as unknown as { deps: { calls: { remove: () => Promise<void> } } }).deps.calls.remove = () => slow;
    const done = c.start(imap, false);
    await Promise.resolve();
    tick();
    await new Promise((r) => setTimeout(r, 0));
    expect(c.get()).toMatchObject({ status: "removing", phase: "database" });
    release();
    await done;
    expect(c.get()?.status).toBe("removed");
  });

  it("after a restart shows the first unfinished removal as failed", async () => {
    const { c } = setup({
      removalStatuses: [
        { account_id: "a1", phase: "credential", google_revocation_requested: true },
        { account_id: "a2", phase: "", google_revocation_requested: false },
      ],
    });
    await c.resume();
    expect(c.get()).toEqual({
      account: { id: "a1", email: "ann@example.org", kind: "gmail" },
      status: "failed",
      phase: "credential",
      revocation: "unknown",
      cleanupStarted: true,
    });
    const other = setup({ removalStatuses: [] });
    await other.c.resume();
    expect(other.c.get()).toBeNull();
  });
});
