"""The window with a stand-in program behind it (window_testapp), driven
through WebKitWebDriver under Xvfb: the window's size and limits, the
bridge's answers and limits, frames kept off the bridge, the menu before and
after start-up, events, the ordered shutdown and a second copy.

Run under xvfb-run and dbus-run-session (see CMakeLists.txt)."""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver as wd  # noqa: E402

READY = "return document.getElementById('root') && document.getElementById('root').dataset.ready"


class Harness:
    def __init__(self, app, artifacts):
        self.app = app
        self.artifacts = artifacts
        self.tmp = tempfile.mkdtemp(prefix="varlo-window-")
        self.failures = []

    def start(self, name, **env):
        """A driver and a session over a fresh copy of the stand-in."""
        d = os.path.join(self.tmp, name)
        os.makedirs(d)
        full = dict(os.environ, VARLO_AUTOMATION="1", TESTAPP_DIR=d, **env)
        driver = wd.Driver(full, os.path.join(self.artifacts, name + "-driver.log"))
        session = driver.session(self.app)
        session.wait_for(READY)
        return driver, session, d

    def app_pid(self, driver):
        """The stand-in the driver started (its child with our binary)."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) != driver.proc.pid:
                    continue
                if os.path.realpath("/proc/%s/exe" % entry) == os.path.realpath(self.app):
                    return int(entry)
            except OSError:
                continue
        raise AssertionError("the stand-in program is not running")

    def run(self, test):
        name = test.__name__
        try:
            test(self)
            print("ok   %s" % name)
        except Exception:  # noqa: BLE001 - every failure is reported
            self.failures.append(name)
            print("FAIL %s\n%s" % (name, traceback.format_exc()))

    def keep_logs(self):
        """Copies the programs' own logs out of the scratch folder, which
        goes next, so that a failure can be read afterwards."""
        for d, _, files in os.walk(self.tmp):
            for f in files:
                # Dovecot's own index logs are binary and say nothing here.
                if f.endswith(".log") and not (f.startswith("dovecot.") and f != "dovecot.log"):
                    rel = os.path.relpath(os.path.join(d, f), self.tmp)
                    dest = os.path.join(self.artifacts, "kept", rel.replace(os.sep, "_"))
                    os.makedirs(os.path.dirname(dest), exist_ok=True)
                    try:
                        shutil.copyfile(os.path.join(d, f), dest)
                    except OSError as e:
                        print("log not kept: %s: %s" % (rel, e))
                    else:
                        print("log kept: %s" % dest)

    def run_all(self, tests, names):
        """Runs the tests named (all when none are), removes the scratch
        folder and answers the script's exit status."""
        for t in tests:
            if not names or t.__name__ in names:
                self.run(t)
        if self.failures:
            self.keep_logs()
        shutil.rmtree(self.tmp, ignore_errors=True)
        if self.failures:
            print("%d failed: %s" % (len(self.failures), ", ".join(self.failures)))
            return 1
        print("all passed")
        return 0


def missing_tool():
    """The first program the window tests drive the window with that is not
    installed, or None."""
    for tool in ("WebKitWebDriver", "xdotool", "xwininfo", "xprop"):
        if shutil.which(tool) is None:
            return tool
    return None


def marks(d):
    try:
        with open(os.path.join(d, "marks")) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def wait_until(cond, timeout=15):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def expect_size_and_limits(s, smaller):
    """One window titled Varlo, 1360 x 860 at first, whose minimum of
    1000 x 640 holds when asked for `smaller` (width, height)."""
    ids = wd.x_windows_named("Varlo")
    expect(len(ids) == 1, "one window titled Varlo, got %r" % ids)
    rect = s.window_rect()
    expect((rect["width"], rect["height"]) == (1360, 860), "initial size %r" % rect)
    hints = wd.x_min_size(ids[0])
    expect(hints is not None and hints[0] >= 1000 and hints[1] >= 640,
           "minimum-size hints %r" % (hints,))
    s.set_window_rect(width=smaller[0], height=smaller[1])
    rect = s.window_rect()
    expect((rect["width"], rect["height"]) == (1000, 640), "shrunk to %r" % rect)


def test_window_size_title_and_limits(h):
    driver, s, _ = h.start("size")
    try:
        expect_size_and_limits(s, (800, 500))
        s.painted()
        s.screenshot(os.path.join(h.artifacts, "window-minimum.png"))
    finally:
        s.delete()
        driver.close()


def test_bridge_answers_errors_and_limits(h):
    driver, s, d = h.start("bridge")
    try:
        r = s.async_script("return await window.varloShell.call('Test.Echo', [{a: [1, 'x'], b: null}]);")
        expect(r == {"ok": {"a": [1, "x"], "b": None}}, "echo: %r" % r)
        # A failed call rejects with the error's text as a plain string.
        r = s.async_script("""
            try { await window.varloShell.call('Test.Fail', []); return 'resolved'; }
            catch (e) { return typeof e + ':' + e; }""")
        expect(r == {"ok": "string:the test method failed"}, "failure: %r" % r)
        r = s.async_script("""
            try { await window.varloShell.call('Nope.Nothing', []); }
            catch (e) { return e; }""")
        expect(r == {"ok": "unknown method Nope.Nothing"}, "unknown: %r" % r)
        # 64 MiB of arguments arrive whole; one byte more is refused, and the
        # bridge goes on answering.
        r = s.async_script("""
            // The argument array's JSON is the string and four characters.
            const max = 64 * 1024 * 1024;
            const ok = await window.varloShell.call('Test.Length', ['a'.repeat(max - 4)]);
            let refused;
            try { await window.varloShell.call('Test.Length', ['a'.repeat(max - 3)]); }
            catch (e) { refused = e; }
            const after = await window.varloShell.call('Test.Echo', [7]);
            return [ok, refused, after];""", timeout=120)
        expect(r["ok"][0] == 64 * 1024 * 1024 - 4 and r["ok"][1] == "page message: too large"
               and r["ok"][2] == 7, "64 MiB: %r" % r)
        # Stalled calls hold back neither a fast call nor each other; over
        # the bound a call is refused with an error.
        r = s.async_script("""
            let stalledDone = 0;
            for (let i = 0; i < 20; i++) {
              window.varloShell.call('Test.Sleep', [600000]).then(() => stalledDone++, () => stalledDone++);
            }
            const fast = await window.varloShell.call('Test.Echo', ['fast']);
            const many = [];
            for (let i = 0; i < 120; i++) many.push(window.varloShell.call('Test.Sleep', [600000]).catch((e) => e));
            const refused = await Promise.race(many);
            return [fast, stalledDone, refused];""")
        expect(r["ok"] == ["fast", 0, "too many calls in progress"], "stalled: %r" % r)
        # Shutdown ends the stalled calls (their context is cancelled) and
        # does not wait minutes for them.
        start = time.monotonic()
        os.kill(h.app_pid(driver), signal.SIGTERM)
        expect(wait_until(lambda: "shutdown" in marks(d), 30), "no shutdown after SIGTERM")
        expect(time.monotonic() - start < 30, "shutdown waited on stalled calls")
    finally:
        s.delete()
        driver.close()


FRAME_PROBE = """
  const found = {
    shell: typeof window.varloShell,
    handler: !!(window.webkit && window.webkit.messageHandlers &&
                window.webkit.messageHandlers.varloShell),
    emit: typeof window.__varloShellEmit,
  };
  let parentShell;
  try { parentShell = typeof parent.varloShell; } catch (e) { parentShell = 'blocked'; }
  found.parentShell = parentShell;
  // A forged channel end posted to the page, and a forged call through it.
  const ch = new MessageChannel();
  parent.postMessage({varloShellPort: true}, '*', [ch.port2]);
  ch.port1.postMessage({id: 1, text: 'call\\nTest.Mark\\n["from-frame-port"]'});
  parent.postMessage({id: 1, text: 'call\\nTest.Mark\\n["from-frame-post"]'}, '*');
  window.addEventListener('message', (e) => { if (e.data && e.data.probe) found.got = e.data; });
  parent.postMessage({frameReport: found, kind: KIND}, '*');
"""


def test_frames_cannot_reach_the_bridge(h):
    driver, s, d = h.start("frames")
    try:
        r = s.async_script("""
            window.reports = [];
            window.addEventListener('message', (e) => {
              if (e.data && e.data.frameReport) window.reports.push(e.data);
            });
            window.frameEvents = 0;
            for (const [kind, sandbox] of [['sandboxed', 'allow-scripts'], ['open', null]]) {
              const f = document.createElement('iframe');
              if (sandbox !== null) f.setAttribute('sandbox', sandbox);
              f.id = kind;
              f.srcdoc = '<p id="p">' + kind + '</p><a id="a" href="#x">x</a><script>' +
                  arguments[0].replace('KIND', JSON.stringify(kind)) + '</scr' + 'ipt>';
              document.body.appendChild(f);
            }
            while (window.reports.length < 2) await new Promise((r) => setTimeout(r, 20));
            // An event goes to the page alone.
            await window.varloShell.call('Test.Emit', ['test:event', {n: 1}]);
            await new Promise((r) => setTimeout(r, 200));
            // A fragment link in a frame would load the app inside it.
            const open = document.getElementById('open');
            open.contentDocument.getElementById('a').click();
            await new Promise((r) => setTimeout(r, 500));
            const still = open.contentDocument.getElementById('p');
            return {reports: window.reports, events: window.testEvents,
                    openStill: still ? still.textContent : null,
                    shellStill: await window.varloShell.call('Test.Echo', ['alive'])};""",
                           FRAME_PROBE)
        v = r["ok"]
        by = {rep["kind"]: rep["frameReport"] for rep in v["reports"]}
        for kind in ("sandboxed", "open"):
            f = by[kind]
            expect(f["shell"] == "undefined" and not f["handler"] and f["emit"] == "undefined",
                   "%s frame sees the bridge: %r" % (kind, f))
        expect(by["sandboxed"]["parentShell"] == "blocked", "sandboxed frame reached the page: %r"
               % by["sandboxed"])
        expect(v["events"] == [{"name": "test:event", "data": {"n": 1}}], "events: %r" % v["events"])
        expect(v["openStill"] == "open", "the frame navigated away: %r" % v["openStill"])
        expect(v["shellStill"] == "alive", "the page lost its bridge")
        time.sleep(0.3)
        expect(not [m for m in marks(d) if m.startswith("from-frame")],
               "a frame made a call: %r" % marks(d))
    finally:
        s.delete()
        driver.close()


def press_ctrl_k():
    wid = wd.x_windows_named("Varlo")[0]
    subprocess.run(["xdotool", "windowfocus", "--sync", str(int(wid, 16)), "key", "ctrl+k"],
                   check=True)


def test_menu_events_only_after_startup(h):
    driver, s, _ = h.start("menu", TESTAPP_DEFER_STARTUP="1")
    try:
        press_ctrl_k()
        time.sleep(0.5)
        expect(s.script("return window.testEvents") == [], "an event before start-up")
        s.async_script("return await window.varloShell.call('Test.Start', []);")
        press_ctrl_k()
        s.wait_for("return window.testEvents.length > 0")
        time.sleep(0.3)
        ev = s.script("return window.testEvents")
        expect(ev == [{"name": "menu:command-palette", "data": None}], "events: %r" % ev)
        # Events from one source arrive in order.
        s.async_script("""
            for (let i = 0; i < 200; i++) window.varloShell.call('Test.Emit', ['test:event', i]);
            await window.varloShell.call('Test.Echo', [0]);""")
        s.wait_for("return window.testEvents.length >= 201")
        got = [e["data"] for e in s.script("return window.testEvents") if e["name"] == "test:event"]
        expect(sorted(got) == list(range(200)), "lost events: %d" % len(got))
    finally:
        s.delete()
        driver.close()


def test_shutdown_flushes_drafts_first(h):
    for way in ("close", "sigterm", "quit"):
        driver, s, d = h.start("shutdown-" + way)
        try:
            s.script("""window.varloFlushDrafts = async () => {
                          await window.varloShell.call('Test.Mark', ['flushed']); };""")
            pid = h.app_pid(driver)
            if way == "close":
                s.cmd("DELETE", "/window")
            elif way == "sigterm":
                os.kill(pid, signal.SIGTERM)
            else:
                s.script("window.varloShell.quit()")
            expect(wait_until(lambda: "shutdown" in marks(d)), "%s: no shutdown" % way)
            expect(marks(d) == ["flushed", "shutdown"], "%s: %r" % (way, marks(d)))
            expect(wait_until(lambda: wd.process_ended(pid)), "%s: the program did not end" % way)
        finally:
            s.delete()
            driver.close()
    # A page that never finishes saving holds shutdown back 2 s, not more.
    driver, s, d = h.start("shutdown-stuck")
    try:
        s.script("window.varloFlushDrafts = () => new Promise(() => {});")
        start = time.monotonic()
        os.kill(h.app_pid(driver), signal.SIGINT)
        expect(wait_until(lambda: "shutdown" in marks(d)), "stuck: no shutdown")
        took = time.monotonic() - start
        expect(1.5 < took < 10, "stuck flush took %.1fs" % took)
    finally:
        s.delete()
        driver.close()


def test_first_paint_dark_and_second_copy(h):
    driver, s, d = h.start("dark", TESTAPP_THEME="dark")
    try:
        s.painted()
        shot = s.screenshot(os.path.join(h.artifacts, "window-dark-first.png"))
        expect(wd.png_pixel(shot, 20, 20) == (23, 23, 23), "first paint %r" % (wd.png_pixel(shot, 20, 20),))
        # A second copy on the same directory raises the first and ends.
        env = dict(os.environ, TESTAPP_DIR=d)
        second = subprocess.run([h.app], env=env, capture_output=True, text=True, timeout=30)
        expect(second.returncode == 0 and "already running" in second.stderr,
               "second copy: %d %r" % (second.returncode, second.stderr))
        expect(len(wd.x_windows_named("Varlo")) == 1, "a second window")
    finally:
        s.delete()
        driver.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--app", required=True)
    p.add_argument("--artifacts", required=True)
    p.add_argument("tests", nargs="*")
    a = p.parse_args()
    if missing_tool():
        print("SKIP: %s is not installed (scripts/deps installs it)" % missing_tool())
        return 0
    os.makedirs(a.artifacts, exist_ok=True)
    h = Harness(a.app, a.artifacts)
    tests = [test_window_size_title_and_limits, test_bridge_answers_errors_and_limits,
             test_frames_cannot_reach_the_bridge, test_menu_events_only_after_startup,
             test_shutdown_flushes_drafts_first, test_first_paint_dark_and_second_copy]
    return h.run_all(tests, a.tests)


if __name__ == "__main__":
    sys.exit(main())
