// The body's editor and the rich-text engine under it are a chunk of their
// own (about half as large as the rest of the page), so the window starts
// without them. Fetching and running that chunk when the first reply opens
// put it on the key's path; so it is fetched once the window has painted its
// first rows and the page is idle, and a composer that opens after that has
// its editor at once.
type EditorModule = typeof import("../components/body-editor");
type BodyEditorComponent = EditorModule["default"];

let loading: Promise<EditorModule> | null = null;
let loaded: EditorModule | null = null;

export function loadBodyEditor(): Promise<EditorModule> {
  if (!loading) {
    loading = import("../components/body-editor").then(
      (m) => (loaded = m),
      (failure: unknown) => {
        // A failed fetch is tried again by the next composer.
        loading = null;
        throw failure;
      },
    );
  }
  return loading;
}

// The editor when its chunk has run, else null.
export function loadedBodyEditor(): BodyEditorComponent | null {
  return loaded?.default ?? null;
}

const firstRowsMark = "varlo:first-rows";

// Starts the fetch after the window's first rows are painted, when the page
// is next idle, and makes the first composer's editor. Answers the way to
// call it off.
export function preloadBodyEditor(win: Window & typeof globalThis = window): () => void {
  let stopped = false;
  let observer: PerformanceObserver | null = null;
  let timer: number | undefined;
  const start = () => {
    observer?.disconnect();
    if (stopped) return;
    // Behind whatever the frame with the rows queued.
    timer = win.setTimeout(() => {
      if (stopped) return;
      loadBodyEditor()
        .then((m) => m.prepareSpareEditor())
        .catch((failure) => console.error("Loading the editor failed", failure));
    }, 200);
  };
  if (win.performance.getEntriesByName(firstRowsMark).length > 0 || typeof win.PerformanceObserver !== "function") start();
  else {
    observer = new win.PerformanceObserver((list) => {
      if (list.getEntriesByName(firstRowsMark).length > 0) start();
    });
    observer.observe({ type: "mark" });
  }
  return () => {
    stopped = true;
    observer?.disconnect();
    win.clearTimeout(timer);
  };
}
