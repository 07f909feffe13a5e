// One server search: a stream per account, each asking its server for one
// page at a time. A page that has not answered in 15 seconds counts as
// failed so the rest of the results keep coming; its late answer is dropped.
import type { RemoteCutoff, RemotePage, RemoteRow, SearchInput } from "@/lib/list-types";
import type { StreamStatus } from "./merge";

export const pageGiveUpMs = 15_000;

export interface SessionDeps {
  cutoff(input: { account_id: string; folder_id: string; all_inboxes: boolean }): Promise<RemoteCutoff>;
  page(input: SearchInput & { search_id: string; account_id: string }): Promise<RemotePage>;
  endSearch(searchId: string): Promise<unknown>;
  log(line: string): void;
  // Runs `fn` after `ms`; answers a function that cancels it.
  after(ms: number, fn: () => void): () => void;
  newId(): string;
}

export interface StreamState {
  accountId: string;
  address: string;
  status: StreamStatus;
  cutoff: number;
  rows: RemoteRow[];
  cappedAt: string;
}

interface Stream extends StreamState {
  // The call whose answer counts; a given-up or superseded one has an
  // older number.
  call: number;
  tail: Promise<void>;
  cancelTimer: () => void;
}

export function cutoffTime(c: RemoteCutoff | undefined): number {
  if (c?.state === "whole") return Number.NEGATIVE_INFINITY;
  if (c?.state === "since") {
    const t = Date.parse(c.since);
    if (!Number.isNaN(t)) return t;
  }
  return Number.POSITIVE_INFINITY;
}

export class SearchSession {
  readonly id: string;
  private ended = false;
  private readonly list: Stream[];
  private snapshot: StreamState[] = [];

  constructor(
    private readonly deps: SessionDeps,
    private readonly request: SearchInput,
    accounts: { id: string; email: string }[],
    private readonly onChange: () => void,
  ) {
    this.id = deps.newId();
    this.list = accounts.map((a) => ({
      accountId: a.id,
      address: a.email,
      status: "idle",
      cutoff: Number.POSITIVE_INFINITY,
      rows: [],
      cappedAt: "",
      call: 0,
      tail: Promise.resolve(),
      cancelTimer: () => undefined,
    }));
    this.publish();
  }

  get streams(): StreamState[] {
    return this.snapshot;
  }

  start(): void {
    for (const s of this.list) {
      void this.deps
        .cutoff({ account_id: s.accountId, folder_id: this.request.folder_id, all_inboxes: this.request.all_inboxes })
        .then(
          (c) => {
            if (this.ended) return;
            s.cutoff = cutoffTime(c);
            this.publish();
          },
          () => undefined,
        );
      this.loadNext(s.accountId);
    }
  }

  // The next page of a stream that is idle, or again after a failure.
  loadNext(accountId: string): void {
    const s = this.list.find((x) => x.accountId === accountId);
    if (!s || this.ended || (s.status !== "idle" && s.status !== "failed")) return;
    const call = ++s.call;
    s.status = "loading";
    s.cancelTimer = this.deps.after(pageGiveUpMs, () => {
      if (s.call !== call || s.status !== "loading" || this.ended) return;
      s.call++;
      s.status = "failed";
      this.deps.log(`Remote search page failed account=${s.accountId} reason=timeout`);
      this.publish();
    });
    this.publish();
    // Calls of one stream run one after another, also after a given-up one.
    s.tail = s.tail.then(async () => {
      if (s.call !== call || this.ended) return;
      try {
        const page = await this.deps.page({ ...this.request, search_id: this.id, account_id: s.accountId });
        if (s.call !== call || this.ended) return;
        s.rows = [...s.rows, ...(page.rows ?? [])];
        s.cappedAt = page.capped_at ?? "";
        s.status = page.capped_at ? "capped" : page.done ? "done" : "idle";
      } catch {
        if (s.call !== call || this.ended) return;
        this.deps.log(`Remote search page failed account=${s.accountId}`);
        s.status = "failed";
      }
      s.cancelTimer();
      this.publish();
    });
  }

  end(): void {
    if (this.ended) return;
    this.ended = true;
    for (const s of this.list) s.cancelTimer();
    if (this.list.length > 0) void this.deps.endSearch(this.id).catch(() => undefined);
  }

  private publish(): void {
    this.snapshot = this.list.map(({ accountId, address, status, cutoff, rows, cappedAt }) => ({
      accountId,
      address,
      status,
      cutoff,
      rows,
      cappedAt,
    }));
    this.onChange();
  }
}
