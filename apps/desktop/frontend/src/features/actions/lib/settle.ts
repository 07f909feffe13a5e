// Reading the lists again after actions. A person triaging presses keys a
// few hundred milliseconds apart; reading the sidebar, the list and the
// conversation after each one lands in the middle of the next key. So the
// reads wait until the actions have stopped for a moment (or, in a long
// run of them, until the longest wait is up) and go out once for all of
// them, each cached result once. Each settle's own step (releasing its
// edit) runs when that read has landed.
import type { QueryClient, QueryKey } from "@tanstack/react-query";
import type { Clock } from "./clock";

export interface SettleTiming {
  // Quiet time after the last action before the lists are read; 0 reads
  // them at once.
  quietMs: number;
  // The longest a settle waits however busy the actions keep.
  longestMs: number;
}

export const settleTiming: SettleTiming = { quietMs: 1000, longestMs: 10_000 };

interface Waiting {
  keys: QueryKey[];
  before(): void;
  after(): void;
  done(): void;
}

// True when `a` is `b` or a prefix of it.
function covers(a: QueryKey, b: QueryKey): boolean {
  if (a.length > b.length) return false;
  return a.every((part, i) => JSON.stringify(part) === JSON.stringify(b[i]));
}

// The fewest keys that invalidate all of `keys`: a key another one begins
// with is left out.
export function coveringKeys(keys: readonly QueryKey[]): QueryKey[] {
  const out: QueryKey[] = [];
  for (const k of keys) {
    if (out.some((o) => covers(o, k))) continue;
    for (let i = out.length - 1; i >= 0; i--) if (covers(k, out[i]!)) out.splice(i, 1);
    out.push(k);
  }
  return out;
}

export class Settler {
  private waiting: Waiting[] = [];
  private cancel: (() => void) | null = null;
  private firstAt = 0;
  private disposed = false;

  constructor(
    private readonly client: QueryClient,
    private readonly clock: Clock,
    private readonly timing: SettleTiming = settleTiming,
  ) {}

  // An action started: the reads wait for the run of actions to end.
  touch(): void {
    if (this.waiting.length > 0) this.schedule();
  }

  // Reads `keys` again with the next read; `before` runs as that read
  // starts, `after` once it has landed (or failed).
  settle(keys: readonly QueryKey[], before: () => void = () => undefined, after: () => void = () => undefined): Promise<void> {
    if (this.disposed) {
      after();
      return Promise.resolve();
    }
    return new Promise((done) => {
      if (this.waiting.length === 0) this.firstAt = this.clock.now();
      this.waiting.push({ keys: [...keys], before, after, done });
      this.schedule();
    });
  }

  // The page goes away: nothing is read again, and no settle is left
  // waiting, now or later.
  dispose(): void {
    this.disposed = true;
    this.cancel?.();
    this.cancel = null;
    const batch = this.waiting;
    this.waiting = [];
    for (const w of batch) {
      w.after();
      w.done();
    }
  }

  private schedule(): void {
    this.cancel?.();
    this.cancel = null;
    const { quietMs, longestMs } = this.timing;
    if (quietMs <= 0) {
      queueMicrotask(() => this.flush());
      return;
    }
    const left = Math.max(0, this.firstAt + longestMs - this.clock.now());
    this.cancel = this.clock.after(Math.min(quietMs, left), () => this.flush());
  }

  private async flush(): Promise<void> {
    this.cancel = null;
    const batch = this.waiting;
    this.waiting = [];
    if (batch.length === 0) return;
    for (const w of batch) w.before();
    const keys = coveringKeys(batch.flatMap((w) => w.keys));
    await Promise.all(keys.map((queryKey) => this.client.invalidateQueries({ queryKey }).catch(() => undefined)));
    for (const w of batch) {
      w.after();
      w.done();
    }
  }
}
