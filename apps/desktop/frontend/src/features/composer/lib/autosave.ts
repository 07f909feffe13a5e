// The composer's background saving: one SaveDraft a pause after the last
// change (none when the text is back to what was saved last), a push to the
// server every half minute while the draft is edited, and a flush that saves
// at once. Saves run one at a time, in order, so an older save never lands
// after a newer one. A failed save is shown and tried again after the same
// pause, so typed text is never left unsaved behind a quiet error.
import type { DraftRecord } from "./compose-state";
import { formatAddressList, type Address } from "./addresses";

export const saveDelayMs = 1800;
export const pushIntervalMs = 30_000;

export interface Snapshot {
  to: Address[];
  cc: Address[];
  bcc: Address[];
  subject: string;
  html: string;
}

export function fingerprint(s: Snapshot): string {
  return [formatAddressList(s.to), formatAddressList(s.cc), formatAddressList(s.bcc), s.subject, s.html].join("\0");
}

export interface AutosaveStatus {
  saving: boolean;
  savedAt: Date | null;
  failed: boolean;
}

export interface AutosaveDeps {
  read(): Snapshot;
  save(s: Snapshot): Promise<DraftRecord | null>;
  push(): Promise<unknown>;
  onStatus(status: AutosaveStatus): void;
  now?: () => Date;
  timers?: {
    setTimeout(fn: () => void, ms: number): unknown;
    clearTimeout(handle: unknown): void;
    setInterval(fn: () => void, ms: number): unknown;
    clearInterval(handle: unknown): void;
  };
}

const browserTimers = {
  setTimeout: (fn: () => void, ms: number) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h: unknown) => globalThis.clearTimeout(h as number),
  setInterval: (fn: () => void, ms: number) => globalThis.setInterval(fn, ms),
  clearInterval: (h: unknown) => globalThis.clearInterval(h as number),
};

export class Autosaver {
  private savedPrint: string;
  private timer: unknown = null;
  private pusher: unknown = null;
  private chain: Promise<unknown> = Promise.resolve();
  private running = 0;
  private status: AutosaveStatus = { saving: false, savedAt: null, failed: false };
  private disposed = false;
  private readonly timers;

  constructor(
    private readonly deps: AutosaveDeps,
    loaded: Snapshot,
    edited: boolean,
  ) {
    this.timers = deps.timers ?? browserTimers;
    this.savedPrint = fingerprint(loaded);
    if (edited) this.startPushing();
  }

  // A change in any field: the pause starts again.
  changed() {
    if (this.disposed) return;
    this.startPushing();
    this.schedule();
  }

  // Saves the current state now, whatever was saved before.
  flush(): Promise<DraftRecord | null> {
    this.cancelTimer();
    return this.enqueue(this.deps.read(), true);
  }

  dispose() {
    this.disposed = true;
    this.cancelTimer();
    if (this.pusher !== null) this.timers.clearInterval(this.pusher);
    this.pusher = null;
  }

  private schedule() {
    this.cancelTimer();
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      const snapshot = this.deps.read();
      if (fingerprint(snapshot) === this.savedPrint) return;
      this.enqueue(snapshot, false).catch(() => undefined);
    }, saveDelayMs);
  }

  private cancelTimer() {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private startPushing() {
    if (this.pusher !== null || this.disposed) return;
    this.pusher = this.timers.setInterval(() => {
      this.deps.push().catch(() => undefined);
    }, pushIntervalMs);
  }

  private enqueue(snapshot: Snapshot, flushing: boolean): Promise<DraftRecord | null> {
    const run = async () => {
      this.running++;
      this.report({ saving: true });
      try {
        const saved = await this.deps.save(snapshot);
        this.savedPrint = fingerprint(snapshot);
        this.report({ savedAt: (this.deps.now ?? (() => new Date()))(), failed: false });
        return saved;
      } catch (failure) {
        this.report({ failed: true });
        // A background save tries again after the pause; a flush tells its
        // caller, who shows it, and the next timer still retries.
        if (!this.disposed && this.timer === null) this.schedule();
        if (flushing) throw failure;
        return null;
      } finally {
        this.running--;
        this.report({ saving: this.running > 0 });
      }
    };
    const result = this.chain.then(run, run);
    this.chain = result.catch(() => undefined);
    return result;
  }

  private report(change: Partial<AutosaveStatus>) {
    this.status = { ...this.status, ...change };
    if (!this.disposed) this.deps.onStatus(this.status);
  }
}
