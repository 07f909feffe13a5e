// Marks for start-up timing: "varlo:frame" when the window's panes first
// render (the accounts are known by then), "varlo:first-rows" at the frame
// after the first thread rows are in the page. Benchmarks read them with
// performance.getEntriesByName; the composer waits for the second before
// fetching its editor.
const rowSelector = "[data-thread-id]";

export function markFrame(): void {
  if (performance.getEntriesByName("varlo:frame").length === 0) performance.mark("varlo:frame");
}

export function watchFirstRows(root: ParentNode & Node = document.body): () => void {
  if (performance.getEntriesByName("varlo:first-rows").length > 0) return () => undefined;
  let done = false;
  // A window that opens on an empty list stops looking after a while.
  const giveUp = setTimeout(() => stop(), 30_000);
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
