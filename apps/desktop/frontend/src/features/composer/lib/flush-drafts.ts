// Before the program closes (window closed, quit, a signal) the shell calls
// window.varloFlushDrafts() and waits a short while for it, so the composer's
// last edits are saved. Whatever holds unsaved text registers a flush here.
export type Flush = () => Promise<unknown> | unknown;

const flushes = new Set<Flush>();

export function registerFlush(flush: Flush): () => void {
  // A wrapper, so registering one function twice flushes twice and each
  // registration ends on its own.
  const entry: Flush = () => flush();
  flushes.add(entry);
  return () => {
    flushes.delete(entry);
  };
}

// Runs every registered flush at once and resolves when all have finished,
// whether they succeeded or not: one failed save must not hold back the rest
// or the shutdown that waits on this.
export async function flushDrafts(): Promise<void> {
  const running = [...flushes].map(async (flush) => {
    try {
      await flush();
    } catch {
      // the composer reports its own save failures
    }
  });
  await Promise.all(running);
}

declare global {
  interface Window {
    varloFlushDrafts?: () => Promise<void>;
  }
}

export function installFlushDrafts(target: Window = window): void {
  target.varloFlushDrafts = flushDrafts;
}
