"""Pictures of the composer in the real varlo window, for looking at by hand:
a reply to a quoted conversation and a reply to mail with pictures, at the
window's smallest size, on a seeded profile in the chosen theme. Writes
composer-reply-<theme>.png and composer-reply-pictures-<theme>.png into
--out, each with a -screen.png capture of the X screen beside it. Not a test: it fails only when the composer does not open.

  tests/keyring/run-with-keyring.sh xvfb-run -a -s "-screen 0 1920x1080x24" \\
    /usr/bin/python3 tests/window/composer_shots.py --varlo build/default/apps/desktop/varlo \\
    --seed build/default/tests/seed/varlo-seed --source . --out /tmp/shots --theme dark"""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from composer_test import Trial, rows, set_signatures, start_from_thread  # noqa: E402
from varlo_test import ROOT, Varlo, call  # noqa: E402
from window_test import expect, missing_tool  # noqa: E402


def screen_capture(path):
    """The window as the X server shows it. WebKitWebDriver's screenshot is
    the engine's own snapshot, which draws a dialog on a composited layer
    in light colours in the dark theme; the screen shows it right."""
    try:
        import gi
        gi.require_version("Gdk", "3.0")
        from gi.repository import Gdk
    except (ImportError, ValueError):
        print("no screen capture: run this with Debian's /usr/bin/python3 (python3-gi)")
        return
    root = Gdk.get_default_root_window()
    Gdk.pixbuf_get_from_window(root, 0, 0, 1100, 700).savev(path, "png", [], [])
    print(path)


def shoot(h, out, theme):
    home = h.profile("shots")
    subprocess.run([h.seed, "--messages", "300", "--now", "2026-12-01T10:00:00Z", "--theme", theme],
                   env=h.env(home), check=True, capture_output=True, timeout=300)
    driver, s = h.open(home, "shots")
    try:
        s.wait_for(ROOT, 30)
        # The window's smallest size.
        s.set_window_rect(width=1000, height=640)
        set_signatures(s)
        inbox_rows = []
        for a in call(s, "Mailbox.Sidebar")["accounts"]:
            for f in a["folders"]:
                if f["role"] == "inbox":
                    inbox_rows += rows(s, f["id"])
        quoted = sorted((r for r in inbox_rows if r["subject"].startswith("Re:")), key=lambda r: -r["message_count"])
        pictures = [r for r in inbox_rows if r["has_attachments"]]
        expect(quoted and pictures, "no quoted conversation or mail with pictures in the seeded profile")
        t = Trial(h, s, "shots")
        for name, row in (("composer-reply", quoted[0]), ("composer-reply-pictures", pictures[0])):
            start_from_thread(s, row["id"], "reply", by_key=True)
            expect(t.wait_open("reply"), "the reply did not open: %r" % t.outcomes)
            s.painted()
            path = os.path.join(out, "%s-%s.png" % (name, theme))
            s.screenshot(path)
            screen_capture(path.replace(".png", "-screen.png"))
            print(path)
            s.keys("\ue00c")  # Escape: an untouched reply goes
            s.wait_for("return !document.querySelector('[role=\"dialog\"]');", 20)
    finally:
        s.delete()
        driver.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--varlo", required=True)
    p.add_argument("--seed", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--theme", choices=["dark", "light"], default="dark")
    a = p.parse_args()
    if missing_tool():
        print("SKIP: %s is not installed (scripts/deps installs it)" % missing_tool())
        return 0
    os.makedirs(a.out, exist_ok=True)
    h = Varlo(a.varlo, a.out, a.source)
    h.seed = a.seed
    return h.run_all([lambda h: shoot(h, a.out, a.theme)], [])


if __name__ == "__main__":
    sys.exit(main())
