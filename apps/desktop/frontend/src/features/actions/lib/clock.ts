// Time as the action engine sees it, so tests can drive expiry by hand.
export interface Clock {
  now(): number;
  // Runs `fn` after `ms`; answers a function that cancels it.
  after(ms: number, fn: () => void): () => void;
  // Runs `fn` once the page has painted what changed so far (at once when
  // there is no page to paint).
  afterPaint?(fn: () => void): void;
}

export const realClock: Clock = {
  now: () => Date.now(),
  after: (ms, fn) => {
    const timer = setTimeout(fn, ms);
    return () => clearTimeout(timer);
  },
  afterPaint: (fn) => {
    requestAnimationFrame(() => setTimeout(fn, 0));
  },
};

// Diagnostic lines wait until after the next paint and go out then, all of
// them in one call (one a line, at most `batchLines` a call), so an action's
// own frame never pays for them and the frames after it pay once.
export const batchLines = 200;

export function deferredLog(write: (lines: string) => void, clock: Clock = realClock): (line: string) => void {
  let queued: string[] = [];
  return (line) => {
    queued.push(line);
    if (queued.length > 1) return;
    (clock.afterPaint ?? ((fn: () => void) => fn()))(() => {
      const lines = queued;
      queued = [];
      for (let at = 0; at < lines.length; at += batchLines) write(lines.slice(at, at + batchLines).join("\n"));
    });
  };
}
