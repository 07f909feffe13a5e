"""Process start to the first painted thread rows in the real window
(varlo in WebKitGTK under Xvfb, driven through WebKitWebDriver), on a seeded
profile:

  start-up   the process's start to the page's navigation start (the
             program's start-up: database, services, window, web view)
  panes      navigation start to the panes rendered ("varlo:frame"; the
             first calls answered)
  rows       navigation start to the first thread rows painted
             ("varlo:first-rows")
  total      process start to rows painted (target <= 1 s warm: the median
             of every run after the first)

    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \\
      /usr/bin/python3 bench/page/first_rows_window.py --varlo BUILD/apps/desktop/varlo \\
      --profile XDG_DATA_HOME_OF_A_SEEDED_PROFILE [--runs 5]
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "window"))
sys.path.insert(0, os.path.join(here, "..", "window"))
import window_bench as wb  # noqa: E402

MARKS = """
  const at = (name) => performance.getEntriesByName(name)[0]?.startTime ?? null;
  const frame = at('varlo:frame');
  if (frame === null) return null;
  const rows = at('varlo:first-rows');
  if (rows === null && performance.now() - frame < 15000) return null;
  return [performance.timeOrigin, frame, rows];"""


def run_once(binary, env, log):
    driver, s = wb.open_session(binary, env, log)
    try:
        pid = wb.child_pid(driver, binary)
        started = wb.process_start_epoch(pid)
        deadline = time.monotonic() + 60
        marks = None
        while marks is None and time.monotonic() < deadline:
            marks = s.async_script(MARKS).get("ok")
            if marks is None:
                time.sleep(0.01)
        if marks is None:
            raise RuntimeError("the window never showed its panes")
        origin, frame, rows = marks
        startup = origin / 1000 - started
        end = rows if rows is not None else frame
        return {"startup": startup, "frame": frame / 1000, "rows": None if rows is None else rows / 1000,
                "total": startup + end / 1000}
    finally:
        s.delete()
        driver.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--varlo", required=True)
    p.add_argument("--profile", required=True, help="XDG_DATA_HOME holding the varlo profile")
    p.add_argument("--runs", type=int, default=5)
    a = p.parse_args()
    tmp = tempfile.mkdtemp(prefix="varlo-rows-bench-")
    env = dict(os.environ, VARLO_AUTOMATION="1", XDG_DATA_HOME=a.profile)
    runs = [run_once(a.varlo, env, os.path.join(tmp, "run-%d.log" % i)) for i in range(a.runs)]
    warm = runs[1:]
    what = "rows " if all(r["rows"] is not None for r in runs) else "panes"
    med = lambda k: statistics.median(r[k] for r in warm)  # noqa: E731
    print("first-%s window runs=%d cold=%.3fs warm_p50=%.3fs (target <= 1 s warm)"
          % (what, len(runs), runs[0]["total"], med("total")))
    rows = [r["rows"] for r in warm if r["rows"] is not None]
    print("  where     start-up=%.3fs panes=%.3fs rows-painted=%s (page times from navigation start)"
          % (med("startup"), med("frame"), "%.3fs" % statistics.median(rows) if rows else "n/a"))


if __name__ == "__main__":
    main()
