// Marks for start-up timing: "varlo:frame" when the window's panes first
// render (the accounts are known by then), "varlo:first-rows" at the frame
// after the first thread rows are in the page. Benchmarks read them with
// performance.getEntriesByName; the composer waits for the second before
// fetching its editor.
const rowSelector = "[data-thread-id]";
const firstRowsWait = 30_000;

export function markFrame(): void {
  if (performance.getEntriesByName("varlo:frame").length === 0) performance.mark("varlo:frame");
}

export function watchFirstRows(root: ParentNode & Node = document.body): () => void {
  if (performance.getEntriesByName("varlo:first-rows").length > 0) return () => undefined;
  let done = false;
  // A window that opens on an empty list stops looking after a while.
  const giveUp = setTimeout(() => stop(), firstRowsWait);
  const stop = () => {
    done = true;
    clearTimeout(giveUp);
    observer.disconnect();
  };
  const mark = () => {
    if (done) return;
    stop();
    // The rows are in the page; they are painted by the next frame.
    requestAnimationFrame(() => performance.mark("varlo:first-rows"));
  };
  const observer = new MutationObserver(() => {
    if (root.querySelector(rowSelector)) mark();
  });
  if (root.querySelector(rowSelector)) mark();
  else observer.observe(root, { childList: true, subtree: true });
  return stop;
}

// Runs `fn` once the first rows are painted, or once the window has stopped
// looking for them; answers a function that cancels it.
export function afterFirstRows(fn: () => void): () => void {
  if (performance.getEntriesByName("varlo:first-rows").length > 0) {
    fn();
    return () => undefined;
  }
  const observer = new PerformanceObserver((marks) => {
    if (marks.getEntriesByName("varlo:first-rows").length > 0) run();
  });
  const timer = setTimeout(() => run(), firstRowsWait);
  const stop = () => {
    clearTimeout(timer);
    observer.disconnect();
  };
  const run = () => {
    stop();
    fn();
  };
  observer.observe({ type: "mark" });
  return stop;
}
