// The removal of an account as the page follows it: one removal at a time,
// kept here (not in the Settings dialog) so that it goes on while Settings
// is closed. The program runs the cleanup itself in phases and resumes it
// after a restart; the page starts it, shows its phase and offers a retry.
import type { QueryClient } from "@tanstack/react-query";
import { useSyncExternalStore } from "react";
import { Listeners } from "@/lib/listeners";
import { accountsApi, type AccountRemovalStatus } from "../api/accounts-api";
import { isGoogleApiAccount } from "./account-dialogs";
import { queryKeys } from "@/lib/query-keys";
import type { Account, SidebarData } from "@/lib/types";

export type RemovalPhase = "" | "stop_account" | "filesystem" | "database" | "credential";
export type Revocation =
  | "not-applicable"
  | "pending"
  | "skipped"
  | "succeeded"
  | "failed"
  | "cancelled"
  | "not-started"
  | "unknown";

export interface RemovalAccount {
  id: string;
  email: string;
  kind: string;
}

export interface Removal {
  account: RemovalAccount;
  status: "removing" | "failed" | "removed";
  phase: RemovalPhase;
  revocation: Revocation;
  cleanupStarted: boolean;
}

export const revocationCancelled = "Google access revocation was cancelled";
export const pollInterval = 250;

const phases = new Set(["stop_account", "filesystem", "database", "credential"]);
const asPhase = (p: string): RemovalPhase => (phases.has(p) ? (p as RemovalPhase) : "");

export interface RemovalDeps {
  calls: Pick<typeof accountsApi, "beginRemoval" | "revokeGoogleGrant" | "remove" | "removalStatus" | "removalStatuses">;
  queryClient: QueryClient;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export class RemovalController {
  private current: Removal | null = null;
  private readonly listeners = new Listeners();
  // Told "this account is gone" (the composer closes its drafts).
  private readonly gone = new Listeners<[accountId: string]>();
  private poll: unknown = null;
  private running = false;

  constructor(private readonly deps: RemovalDeps) {}

  get = () => this.current;

  readonly subscribe = this.listeners.subscribe;
  readonly onAccountGone = this.gone.subscribe;

  private set(next: Removal | null) {
    this.current = next;
    if (next?.status === "removing") this.startPolling();
    else this.stopPolling();
    this.listeners.notify();
  }

  private patch(change: Partial<Removal>) {
    if (this.current) this.set({ ...this.current, ...change });
  }

  /** Starts removing `account`; `revoke` is the user's revocation switch. */
  start(account: Pick<Account, "id" | "email" | "kind" | "transport">, revoke: boolean): Promise<void> {
    if (this.running) return Promise.resolve();
    const revocation: Revocation = !isGoogleApiAccount(account) ? "not-applicable" : revoke ? "pending" : "skipped";
    this.set({
      account: { id: account.id, email: account.email, kind: account.kind },
      status: "removing",
      phase: "",
      revocation,
      cleanupStarted: false,
    });
    return this.run();
  }

  /** "Retry cleanup": only after a failure. */
  retry(): Promise<void> {
    const r = this.current;
    if (!r || r.status !== "failed" || this.running) return Promise.resolve();
    // Google is asked again only when nothing of the cleanup ever ran.
    const again = !r.cleanupStarted && r.revocation === "not-started";
    this.set({ ...r, status: "removing", revocation: again ? "pending" : r.revocation });
    return this.run();
  }

  /** After a restart: the first unfinished removal the program reports. */
  async resume(): Promise<void> {
    if (this.current) return;
    let statuses: AccountRemovalStatus[] | null;
    try {
      statuses = await this.deps.calls.removalStatuses();
    } catch {
      return;
    }
    const first = statuses?.[0];
    if (!first || this.current) return;
    const known = this.deps.queryClient
      .getQueryData<SidebarData>(queryKeys.sidebar)
      ?.accounts.find((a) => a.account.id === first.account_id)?.account;
    this.set({
      account: { id: first.account_id, email: known?.email ?? "", kind: known?.kind ?? "" },
      status: "failed",
      phase: asPhase(first.phase),
      revocation: first.google_revocation_requested ? "unknown" : "skipped",
      cleanupStarted: true,
    });
  }

  /** Forgets a finished removal (opening "Add account" does this). */
  dismiss() {
    if (this.current && this.current.status !== "removing") this.set(null);
  }

  private async run() {
    this.running = true;
    try {
      await this.steps();
    } finally {
      this.running = false;
    }
  }

  private async steps() {
    const id = this.current!.account.id;
    const pending = this.current!.revocation === "pending";
    try {
      await this.deps.calls.beginRemoval(id, pending);
    } catch {
      this.patch({ status: "failed", cleanupStarted: false, revocation: pending ? "not-started" : this.current!.revocation });
      return;
    }
    if (pending) {
      try {
        await this.deps.calls.revokeGoogleGrant(id);
        this.patch({ revocation: "succeeded" });
      } catch (failure) {
        this.patch({ revocation: failure === revocationCancelled ? "cancelled" : "failed" });
      }
    }
    try {
      await this.deps.calls.remove(id);
    } catch {
      await this.failed(id, true);
      return;
    }
    this.cleanPage(id, true);
    this.deps.queryClient.removeQueries({ queryKey: queryKeys.accountRemoval(id) });
    this.patch({ status: "removed", phase: "" });
  }

  private async failed(id: string, cleanupStarted: boolean) {
    let phase = this.current!.phase;
    let started = cleanupStarted;
    try {
      const status = await this.deps.calls.removalStatus(id);
      phase = asPhase(status.phase);
      started = true;
    } catch {
      // no answer: keep what is known
    }
    if (started) this.cleanPage(id, false);
    this.patch({ status: "failed", phase, cleanupStarted: started });
  }

  // Everything cached that may show the account's mail goes; the sidebar
  // loses the account at once and is asked again when the removal ended.
  private cleanPage(id: string, refetch: boolean) {
    this.gone.notify(id);
    const qc = this.deps.queryClient;
    for (const key of [
      queryKeys.threads,
      queryKeys.thread,
      ["draft"],
      queryKeys.outbox,
      queryKeys.snoozed,
      ["search"],
      queryKeys.signature(id),
      queryKeys.accountSignature(id),
      queryKeys.hiddenFolders(id),
      queryKeys.foldersOf(id),
    ]) {
      qc.removeQueries({ queryKey: key });
    }
    qc.setQueryData<SidebarData>(queryKeys.sidebar, (old) =>
      old ? { ...old, accounts: old.accounts.filter((a) => a.account.id !== id) } : old,
    );
    if (refetch) void qc.invalidateQueries({ queryKey: queryKeys.sidebar });
  }

  private startPolling() {
    if (this.poll !== null) return;
    const set = this.deps.setTimer ?? ((fn, ms) => setInterval(fn, ms));
    this.poll = set(() => void this.pollOnce(), pollInterval);
  }

  private stopPolling() {
    if (this.poll === null) return;
    (this.deps.clearTimer ?? ((h) => clearInterval(h as ReturnType<typeof setInterval>)))(this.poll);
    this.poll = null;
  }

  private async pollOnce() {
    const r = this.current;
    if (!r || r.status !== "removing") return;
    try {
      const status = await this.deps.calls.removalStatus(r.account.id);
      if (this.current === r || (this.current?.status === "removing" && this.current.account.id === r.account.id)) {
        this.patch({ phase: asPhase(status.phase) });
      }
    } catch {
      // counts as no answer
    }
  }
}

let shared: RemovalController | null = null;

/** The window's one controller, made with the page's query cache. */
export function removalController(queryClient: QueryClient): RemovalController {
  if (!shared) shared = new RemovalController({ calls: accountsApi, queryClient });
  return shared;
}

export function useRemoval(controller: RemovalController): Removal | null {
  return useSyncExternalStore(controller.subscribe, controller.get);
}
