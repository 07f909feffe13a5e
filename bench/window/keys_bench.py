"""Key to painted frame in the real window, against the engine's floor.

The mail window (varlo in WebKitGTK, on a seeded profile) and a bare page in
the same engine (MiniBrowser on bench/window/floor.html, served on loopback:
60 rows, its own key handler moving a mark, removing a row, taking typing)
are driven through WebKitWebDriver in the same run, so a busy machine moves
both and the difference is the figure. Each key is timed from its keydown
event's time stamp to the end of the first frame painted after the DOM
showed the key's effect (its animation frame, with that frame's style and
layout done):

  J, K          the selected row moved
  E, Backspace  the selected row left the list
  Ctrl+Z        the row came back
  search        Enter in the search box (a word from the rows shown) to the
                first result rows
  reply, fwd    R / F on an open conversation to the composer's focused
                field (the body, or To where the draft has no recipients);
                the first one, the window's first composer, reported on
                its own
  typing        a key in the composer's body to its text shown
  scroll        the list scrolled 300 px a frame: the longest frame
  grow          the list scrolled to its end: to 200 more rows shown
  start         process start to the first rows painted (varlo) against
                process start to the first frame painted (the bare page)

    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \\
      /usr/bin/python3 bench/window/keys_bench.py --varlo BUILD/apps/desktop/varlo \\
      --profile XDG_DATA_HOME_OF_A_SEEDED_PROFILE [--samples 20] [--only j,e,...]

bench/window/keys.sh seeds the profile once (100,000 messages), copies it
for each run and runs this under Xvfb."""

import argparse
import http.server
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "window"))
sys.path.insert(0, os.path.join(here, "..", "page"))
import webdriver as wd  # noqa: E402
import first_rows_window as frw  # noqa: E402

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
CTRL = wd.CTRL
BACKSPACE = "\ue003"
ENTER = "\ue007"
ESCAPE = "\ue00c"

# The probes, installed once per page. arm() names what the next key must
# change; wait() answers the milliseconds from that key's keydown to the
# frame painted after the change, or null when it never came.
PROBES = """
if (!window.__kb) {
  const kb = { armed: null };
  const list = () => document.querySelector('[role="listbox"][aria-label="Conversations"]');
  const row = (key) => list()?.querySelector('[data-row-key="' + CSS.escape(key) + '"]') ?? null;
  kb.selected = () => list()?.querySelector('[aria-selected="true"][data-row-key]')?.dataset.rowKey ?? null;
  kb.rows = () => [...(list()?.querySelectorAll('[data-row-key]') ?? [])].map((el) => el.dataset.rowKey);
  kb.scroller = () => list()?.parentElement ?? null;
  const editing = () => {
    const el = document.activeElement;
    return el && el.isContentEditable ? el : null;
  };
  // A composer ready for typing: its body, or (a forward, a new message:
  // no recipients yet) its To field.
  kb.composing = () => {
    const el = document.activeElement;
    return !!el && (el.isContentEditable || (el.matches('input, textarea') && el.closest('[role="dialog"]') !== null));
  };
  const checks = {
    moved: (a) => kb.selected() !== null && kb.selected() !== a.before,
    gone: (a) => row(a.before) === null,
    back: (a) => row(a.before) !== null,
    results: () => document.querySelector('[aria-label="Search results"] [data-row-key]') !== null,
    editor: () => kb.composing(),
    typed: (a) => (editing()?.textContent.length ?? 0) > a.before,
  };
  // The frame that shows the change: its animation frame, with the style
  // and layout it brings done. (A task queued after it may run before any
  // later stamp, so the time is taken in the frame itself.)
  const afterPaint = (f) => requestAnimationFrame(() => {
    document.body.getBoundingClientRect();
    f();
  });
  const check = () => {
    const a = kb.armed;
    if (!a || a.stamp === null || a.met || !checks[a.kind](a)) return;
    a.met = true;
    a.dom = performance.now() - a.stamp;
    afterPaint(() => a.resolve(performance.now() - a.stamp));
  };
  new MutationObserver(check).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  document.addEventListener('focusin', check, true);
  window.addEventListener('keydown', (e) => {
    const a = kb.armed;
    if (!a || a.stamp !== null || e.key !== a.key) return;
    // Event time stamps are on the page's clock; an old engine used the epoch.
    a.stamp = e.timeStamp > 1e12 ? e.timeStamp - performance.timeOrigin : e.timeStamp;
    queueMicrotask(check);
  }, true);
  kb.arm = (kind, key, before) => {
    const a = { kind, key, before, stamp: null, met: false };
    a.done = new Promise((r) => { a.resolve = r; });
    kb.armed = a;
  };
  kb.wait = async (ms) => {
    const a = kb.armed;
    const t = await Promise.race([a.done, new Promise((r) => setTimeout(() => r(null), ms))]);
    kb.armed = null;
    return t === null ? null : [t, a.dom];
  };
  kb.afterPaint = afterPaint;
  window.__kb = kb;
}
"""

# The longest frame while the list scrolls 300 px a frame for `frames`
# frames (from the top).
SCROLL = """
const [frames] = arguments;
const sc = window.__kb.scroller();
sc.scrollTop = 0;
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
let last = performance.now(), longest = 0;
for (let i = 0; i < frames; i++) {
  sc.scrollTop += 300;
  await new Promise((r) => requestAnimationFrame(r));
  const now = performance.now();
  longest = Math.max(longest, now - last);
  last = now;
}
return [longest, sc.scrollTop];"""

# From the list scrolled to its end to the frame painted with at least 150
# more rows' height.
GROW = """
const sc = window.__kb.scroller();
const h = sc.scrollHeight;
const rowH = sc.querySelector('[data-row-key]').getBoundingClientRect().height;
const t = performance.now();
const grown = new Promise((resolve) => {
  const check = () => {
    if (sc.scrollHeight < h + 150 * rowH) return;
    obs.disconnect();
    window.__kb.afterPaint(() => resolve(performance.now() - t));
  };
  const obs = new MutationObserver(check);
  obs.observe(sc, { subtree: true, childList: true, attributes: true });
});
sc.scrollTop = sc.scrollHeight;
return await Promise.race([grown, new Promise((r) => setTimeout(() => r(null), 10000))]);"""


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round((len(s) - 1) * p / 100)))]


class Page:
    """One driven page: the mail window or the floor."""

    def __init__(self, name, session, new_message):
        self.name = name
        self.s = session
        # The chord that opens an empty editor.
        self.new_message = new_message
        self.split = {}
        self.crashes = {}

    def js(self, source, *args):
        return self.s.script(source, *args)

    def install(self):
        self.js(PROBES)

    def timed(self, kind, before, *chord, timeout=5000):
        """Arms the probe, presses the chord, answers the milliseconds or
        None."""
        key = chord[-1]
        page_key = {BACKSPACE: "Backspace", ENTER: "Enter"}.get(key, key)
        self.js("window.__kb.arm(arguments[0], arguments[1], arguments[2])", kind, page_key, before)
        self.s.keys(*chord)
        r = self.s.async_script("return await window.__kb.wait(arguments[0]);", timeout,
                                timeout=timeout / 1000 + 30)
        if "err" in r:
            raise RuntimeError("%s: %s" % (self.name, r["err"]))
        if r["ok"] is None:
            return None
        # Where the time went: to the DOM showing the change, then to the
        # frame painted.
        self.split.setdefault(kind, []).append(r["ok"][1])
        return r["ok"][0]

    def selected(self):
        return self.js("return window.__kb.selected();")

    def rows(self):
        return self.js("return window.__kb.rows();")

    def settle(self, seconds):
        time.sleep(seconds)
        self.s.painted()


def run_keys(page, samples, gap, only, out):
    """J and K back and forth, E and Backspace each followed by Ctrl+Z."""
    if only & {"j", "k"}:
        # From a row with one above it, so K always has somewhere to go.
        if page.selected() is None:
            page.timed("moved", None, "j")
            page.settle(gap)
        for i in range(samples):
            for key in ("j", "k"):
                t = page.timed("moved", page.selected(), key)
                out.setdefault(key, []).append(t)
                page.settle(gap)
    for key, name in (("e", "e"), (BACKSPACE, "backspace")):
        if name not in only and "ctrl+z" not in only:
            continue
        for i in range(samples):
            # Away from the top, so the row after it is drawn.
            if page.selected() is None:
                page.timed("moved", None, "j")
                page.settle(gap)
            gone = page.selected()
            out.setdefault(name, []).append(page.timed("gone", gone, key))
            page.settle(gap)
            out.setdefault("ctrl+z", []).append(page.timed("back", gone, CTRL, "z"))
            page.settle(gap)


def words_from_rows(page):
    """Longer words of the rows shown, which the search finds locally.
    Each text node is read on its own: a row's whole textContent runs the
    subject's last word into the snippet's first ("timelineHi"), a word no
    message holds, and that search rightly finds nothing: its "No results"
    has no rows for the probe to see."""
    texts = page.js("""const out = [];
                       for (const row of document.querySelectorAll('[aria-label="Conversations"] [data-row-key]')) {
                         const walk = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
                         while (walk.nextNode()) out.push(walk.currentNode.data);
                       }
                       return out;""")
    seen = []
    for t in texts:
        for w in t.replace(",", " ").replace(":", " ").split():
            if len(w) >= 5 and w.isalpha() and w.lower() not in seen:
                seen.append(w.lower())
    return seen or ["meeting"]


def run_search(page, samples, gap, out):
    words = words_from_rows(page)
    for i in range(samples):
        page.s.keys("/")
        page.settle(0.1)
        active = page.js("return document.activeElement?.getAttribute('aria-label');")
        if active != "Search conversations":
            raise RuntimeError("%s: / did not focus the search box (%r)" % (page.name, active))
        word = words[i % len(words)]
        for ch in word:
            page.s.keys(ch)
        out.setdefault("search", []).append(page.timed("results", None, ENTER, timeout=10000))
        page.settle(gap)
        leave_search(page)


def leave_search(page):
    page.js("""const clear = document.querySelector('[aria-label="Clear search"]');
               if (clear) clear.click();""")
    page.s.keys("/")
    page.s.keys(ESCAPE)
    page.s.wait_for("return document.querySelector('[aria-label=\"Conversations\"] [data-row-key]') !== null", 20)
    page.js("document.activeElement?.blur()")
    page.settle(0.2)


def close_editor(page):
    page.js("""const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Discard');
               if (b) b.click();""")
    page.s.keys(ESCAPE)
    page.s.wait_for("return !window.__kb.composing()", 20)
    page.settle(0.3)


def crashed(page):
    """Whether the page fell to the router's own error screen; if so it is
    loaded again, so the keys after it still have a page to time."""
    if not page.js("return document.body.textContent.includes('Something went wrong')"):
        return False
    page.s.cmd("POST", "/refresh", {})
    page.s.wait_for("return document.querySelector('[aria-label=\"Conversations\"] [data-row-key]') !== null", 60)
    page.install()
    page.settle(1.0)
    return True


def run_replies(page, samples, only, out):
    for key, name in (("r", "reply"), ("f", "forward")):
        if name not in only:
            continue
        for i in range(samples):
            if page.selected() is None:
                page.timed("moved", None, "j")
            page.settle(1.0)
            t = page.timed("editor", None, key, timeout=15000)
            out.setdefault(name, []).append(t)
            page.settle(0.5)
            if crashed(page):
                page.crashes[name] = page.crashes.get(name, 0) + 1
            else:
                # Also after a timeout: a composer left open would take
                # every later key.
                close_editor(page)


def run_typing(page, samples, out):
    page.s.keys(*page.new_message)
    # A new message starts in its recipients; the body takes the typing.
    page.s.wait_for("return document.querySelector('[contenteditable=\"true\"]') !== null", 15)
    page.settle(0.5)
    page.js("document.querySelector('[contenteditable=\"true\"]').focus()")
    text = "the quick brown fox jumps over the lazy dog "
    for ch in (text * 4)[:samples * 2]:
        n = page.js("return document.activeElement?.textContent.length ?? 0;")
        out.setdefault("typing", []).append(page.timed("typed", n, ch))
        time.sleep(0.05)
    if not crashed(page):
        close_editor(page)


def run_scroll(page, out):
    for i in range(5):
        r = page.s.async_script(GROW, timeout=30)
        if "err" in r:
            raise RuntimeError(r["err"])
        out.setdefault("grow", []).append(r["ok"])
        page.settle(0.3)
    r = page.s.async_script(SCROLL, 200, timeout=120)
    if "err" in r:
        raise RuntimeError(r["err"])
    longest, _ = r["ok"]
    out["scroll"] = [longest]
    page.js("window.__kb.scroller().scrollTop = 0")
    page.settle(0.3)


class Floor:
    """The bare page on a loopback server, which also takes the start-up
    report."""

    def __init__(self):
        self.reports = []
        owner = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **k):
                super().__init__(*a, directory=here, **k)

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                owner.reports.append(float(self.rfile.read(n)))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/floor.html" % self.server.server_address[1]

    def start_to_frame(self, env, log):
        """Seconds from MiniBrowser's start to the bare page's first frame."""
        self.reports.clear()
        with open(log, "ab") as f:
            proc = subprocess.Popen([MINIBROWSER, "--private", self.url + "?report"], env=env, stdout=f,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        try:
            started = frw.wb.process_start_epoch(proc.pid)
            deadline = time.monotonic() + 30
            while not self.reports and time.monotonic() < deadline:
                time.sleep(0.01)
            if not self.reports:
                raise RuntimeError("the bare page never reported its first frame")
            return self.reports[0] / 1000 - started
        finally:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(10)


def open_varlo(binary, env, log):
    driver = wd.Driver(env, log)
    s = driver.session(binary)
    s.wait_for("return document.querySelector('[aria-label=\"Conversations\"] [data-row-key]') !== null", 60)
    return driver, Page("varlo", s, (CTRL, "n"))


def open_floor(floor, env, log):
    driver = wd.Driver(env, log)
    s = driver.session(MINIBROWSER, ["--automation"])
    s.cmd("POST", "/url", {"url": floor.url})
    s.wait_for("return document.querySelector('[data-row-key]') !== null", 30)
    # MiniBrowser keeps Ctrl+N for a window of its own.
    return driver, Page("floor", s, ("r",))


def report(varlo, floor):
    print("%-10s %6s %17s %17s %15s" % ("key", "n", "varlo p50/p95", "floor p50/p95", "diff p50/p95"))
    for key in ("j", "k", "e", "backspace", "ctrl+z", "search", "reply-first", "reply",
                "forward-first", "forward", "typing", "grow", "scroll", "start"):
        v = [x for x in varlo.get(key, []) if x is not None]
        f = [x for x in floor.get(key, []) if x is not None]
        missing = len(varlo.get(key, [])) - len(v)
        if not v or not f:
            if key in varlo or key in floor:
                print("%-10s   no figure (varlo %d, floor %d)" % (key, len(v), len(f)))
            continue
        vp = (pct(v, 50), pct(v, 95))
        fp = (pct(f, 50), pct(f, 95))
        unit = "s" if key == "start" else "ms"
        print("%-10s %6d %8.1f/%-8.1f %8.1f/%-8.1f %7.1f/%-7.1f %s%s"
              % (key, len(v), vp[0], vp[1], fp[0], fp[1], vp[0] - fp[0], vp[1] - fp[1], unit,
                 "  (%d timed out)" % missing if missing else ""))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--varlo", required=True)
    p.add_argument("--profile", required=True, help="XDG_DATA_HOME holding the varlo profile")
    p.add_argument("--samples", type=int, default=20)
    p.add_argument("--gap", type=float, default=0.3, help="seconds between keys")
    p.add_argument("--only", default="j,k,e,backspace,ctrl+z,search,reply,forward,typing,scroll,start")
    a = p.parse_args()
    only = set(a.only.split(","))
    tmp = tempfile.mkdtemp(prefix="varlo-keys-bench-")
    env = dict(os.environ, VARLO_AUTOMATION="1", VARLO_DEMO="1", XDG_DATA_HOME=a.profile)
    floor = Floor()
    figures = {"varlo": {}, "floor": {}}
    print("load average at the start: %.1f" % os.getloadavg()[0])

    if "start" in only:
        for i in range(4):
            r = frw.run_once(a.varlo, env, os.path.join(tmp, "start-%d.log" % i))
            figures["varlo"].setdefault("start", []).append(r["total"] if r["rows"] is not None else None)
            figures["floor"].setdefault("start", []).append(
                floor.start_to_frame(env, os.path.join(tmp, "floor-start-%d.log" % i)))
        # The first start of each is cold.
        for f in figures.values():
            f["start"] = f["start"][1:]

    vd, varlo = open_varlo(a.varlo, env, os.path.join(tmp, "varlo.log"))
    fd, bare = open_floor(floor, env, os.path.join(tmp, "floor.log"))
    try:
        for page in (varlo, bare):
            page.install()
            page.settle(1.0)
        # The two pages take turns on each kind of key, so a burst of load
        # from elsewhere falls on both.
        steps = [
            lambda pg, o: run_keys(pg, a.samples, a.gap, only, o),
            lambda pg, o: "search" in only and run_search(pg, a.samples, a.gap, o),
            lambda pg, o: "scroll" in only and run_scroll(pg, o),
            # Before typing opens a composer, so the first reply is the
            # window's first composer.
            lambda pg, o: run_replies(pg, 1, only, o),
            lambda pg, o: run_replies(pg, max(3, a.samples // 4), only, o),
            lambda pg, o: "typing" in only and run_typing(pg, a.samples, o),
        ]
        for n, step in enumerate(steps):
            for page in (varlo, bare):
                try:
                    step(page, figures[page.name])
                except Exception as e:  # noqa: BLE001 - the other figures still count
                    print("  %s: step %d failed: %s" % (page.name, n, e), file=sys.stderr)
                    crashed(page)
                if n == 3:
                    for name in ("reply", "forward"):
                        if name in figures[page.name]:
                            figures[page.name][name + "-first"] = figures[page.name].pop(name)
    finally:
        for d, pg in ((vd, varlo), (fd, bare)):
            pg.s.delete()
            d.close()
        floor.server.shutdown()
    print("load average at the end: %.1f" % os.getloadavg()[0])
    report(figures["varlo"], figures["floor"])
    print("key to the DOM changed, p50 (the rest is the frame): " + ", ".join(
        "%s %.0f/%.0f ms" % (k, statistics.median(v), statistics.median(bare.split.get(k, [0])))
        for k, v in varlo.split.items()))
    if varlo.crashes:
        print("the window fell to its error screen after: " + ", ".join(
            "%s %d times" % kv for kv in varlo.crashes.items()))
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
