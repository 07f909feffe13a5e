"""Timings of the desktop window under Xvfb, driven through WebKitWebDriver:

  round-trip   bridge round trip over 1,000 sequential calls (p50, p90, p99)
  rows         a 20,000-row thread-list reply: the call, and JSON.parse alone
  stalled      a fast call's round trip while 20 calls stall, against idle
  start        process start to the page's root painted (warm: the second
               of several starts)
  close        window closed to the process gone, nothing pending

    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \\
      /usr/bin/python3 bench/window/window_bench.py --testapp BUILD/tests/window/window_testapp \\
      [--varlo BUILD/apps/desktop/varlo --profile DATA_HOME]

The bridge figures come from the stand-in program (window_testapp), whose
"Test.Rows" answers rows shaped like a thread list's; the start and close
figures come from varlo itself when --varlo is given (with the profile's
XDG_DATA_HOME, e.g. a seeded 100,000-message one), else from the stand-in."""

import argparse
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "window"))
import webdriver as wd  # noqa: E402

# When the root was first painted, as milliseconds since the epoch: the
# page's first contentful paint (the driver only gets to ask later), or the
# next frame where the engine does not report paints.
PAINTED = """
  const root = document.getElementById('root');
  if (!root || root.childElementCount === 0 && !root.dataset.ready) return null;
  const paint = performance.getEntriesByType('paint')
      .find((e) => e.name === 'first-contentful-paint');
  if (paint) return performance.timeOrigin + paint.startTime;
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return -(performance.timeOrigin + performance.now());"""


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p / 100))]


def process_start_epoch(pid):
    """The process's start as seconds since the epoch."""
    with open("/proc/%d/stat" % pid) as f:
        start_ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/stat") as f:
        btime = next(int(line.split()[1]) for line in f if line.startswith("btime"))
    return btime + start_ticks / os.sysconf("SC_CLK_TCK")


def child_pid(driver, binary):
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid == driver.proc.pid and \
                    os.path.realpath("/proc/%s/exe" % entry) == os.path.realpath(binary):
                return int(entry)
        except OSError:
            continue
    return None


def open_session(binary, env, log):
    driver = wd.Driver(env, log)
    session = driver.session(binary)
    return driver, session


def bridge(testapp, tmp):
    env = dict(os.environ, VARLO_AUTOMATION="1", TESTAPP_DIR=os.path.join(tmp, "bridge"))
    os.makedirs(env["TESTAPP_DIR"])
    driver, s = open_session(testapp, env, os.path.join(tmp, "bridge.log"))
    try:
        s.wait_for("return document.getElementById('root').dataset.ready")
        rt = s.async_script("""
            const out = [];
            for (let i = 0; i < 1000; i++) {
              const t = performance.now();
              await window.varloShell.call('Test.Echo', [i]);
              out.push(performance.now() - t);
            }
            return out;""", timeout=120)["ok"]
        print("round-trip  calls=1000 p50=%.3fms p90=%.3fms p99=%.3fms (target p50 <= 1 ms)"
              % (pct(rt, 50), pct(rt, 90), pct(rt, 99)))
        rows = s.async_script("""
            const calls = [], parses = [];
            let size = 0;
            for (let i = 0; i < 7; i++) {
              const t = performance.now();
              const rows = await window.varloShell.call('Test.Rows', [20000]);
              calls.push(performance.now() - t);
              const text = JSON.stringify(rows);
              size = text.length;
              const p = performance.now();
              JSON.parse(text);
              parses.push(performance.now() - p);
            }
            return [calls, parses, size];""", timeout=300)["ok"]
        print("rows        rows=20000 bytes=%d call_p50=%.1fms parse_p50=%.1fms (target <= 150 ms)"
              % (rows[2], statistics.median(rows[0]), statistics.median(rows[1])))
        st = s.async_script("""
            const time = async (n) => {
              const out = [];
              for (let i = 0; i < n; i++) {
                const t = performance.now();
                await window.varloShell.call('Test.Echo', [i]);
                out.push(performance.now() - t);
              }
              out.sort((a, b) => a - b);
              return out[out.length >> 1];
            };
            const idle = await time(200);
            for (let i = 0; i < 20; i++) window.varloShell.call('Test.Sleep', [600000]).catch(() => {});
            await new Promise((r) => setTimeout(r, 100));
            const busy = await time(200);
            return [idle, busy];""", timeout=120)["ok"]
        print("stalled     stalled=20 fast_p50_idle=%.3fms fast_p50_stalled=%.3fms delay=%.3fms "
              "(target delay <= 50 ms)" % (st[0], st[1], st[1] - st[0]))
    finally:
        s.delete()
        driver.close()


def start_and_close(binary, env, tmp, label, runs=4):
    starts, closes = [], []
    for i in range(runs):
        driver, s = open_session(binary, env, os.path.join(tmp, "%s-%d.log" % (label, i)))
        try:
            pid = child_pid(driver, binary)
            painted = None
            deadline = time.monotonic() + 60
            while painted is None and time.monotonic() < deadline:
                painted = s.async_script(PAINTED).get("ok")
                if painted is None:
                    time.sleep(0.01)
            if painted < 0:
                painted, how = -painted, "next frame"
            else:
                how = "first contentful paint"
            starts.append(painted / 1000 - process_start_epoch(pid))
            t = time.monotonic()
            s.cmd("DELETE", "/window")
            while os.path.exists("/proc/%d" % pid):
                with open("/proc/%d/stat" % pid) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        break
                time.sleep(0.005)
            closes.append(time.monotonic() - t)
        finally:
            s.delete()
            driver.close()
    warm = starts[1:]
    print("start       %s runs=%d cold=%.3fs warm_p50=%.3fs by %s (target <= 1 s warm)"
          % (label, runs, starts[0], statistics.median(warm), how))
    print("close       %s runs=%d p50=%.3fs max=%.3fs (target <= 1 s)"
          % (label, runs, statistics.median(closes), max(closes)))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--testapp", required=True)
    p.add_argument("--varlo")
    p.add_argument("--profile", help="XDG_DATA_HOME holding the varlo profile")
    a = p.parse_args()
    tmp = tempfile.mkdtemp(prefix="varlo-window-bench-")
    bridge(a.testapp, tmp)
    if a.varlo:
        env = dict(os.environ, VARLO_AUTOMATION="1")
        if a.profile:
            env["XDG_DATA_HOME"] = a.profile
        start_and_close(a.varlo, env, tmp, "varlo")
    else:
        env = dict(os.environ, VARLO_AUTOMATION="1", TESTAPP_DIR=os.path.join(tmp, "start"))
        os.makedirs(env["TESTAPP_DIR"])
        start_and_close(a.testapp, env, tmp, "testapp")


if __name__ == "__main__":
    main()
