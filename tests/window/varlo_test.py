"""The real varlo window over the real page and services, driven through
WebKitWebDriver under Xvfb, with a throwaway profile, a private keyring and a
throwaway Dovecot: the window, bound calls, the menu, the stored dark theme
on the first paint, a second copy, no display, the ordered shutdown that
carries an archive still inside its undo window to the server, and new-mail
notifications, the launcher badge and the settings dialog with a stand-in
notification service on the private session bus.

Run under run-with-keyring.sh and xvfb-run (see CMakeLists.txt)."""

import argparse
import imaplib
import json
import os
import shutil
import signal
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver as wd  # noqa: E402
from window_test import (Harness, expect, expect_size_and_limits, missing_tool,  # noqa: E402
                         press_ctrl_k, wait_until)

# The page is up once its root holds something (the welcome screen, or the
# mail view).
ROOT = "return !!document.getElementById('root') && document.getElementById('root').childElementCount > 0"


class Varlo(Harness):
    def __init__(self, app, artifacts, source):
        super().__init__(app, artifacts)
        self.source = source
        self.dovecot = None

    def profile(self, name):
        home = os.path.join(self.tmp, name)
        os.makedirs(home, exist_ok=True)
        return home

    def env(self, home, **extra):
        env = dict(os.environ, VARLO_AUTOMATION="1", XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_STATE_HOME=os.path.join(home, "state"), **extra)
        if self.dovecot:
            env["SSL_CERT_FILE"] = self.dovecot["CA_FILE"]
        return env

    def open(self, home, name, **extra):
        driver = wd.Driver(self.env(home, **extra),
                           os.path.join(self.artifacts, name + "-driver.log"))
        session = driver.session(self.app)
        return driver, session

    def start_dovecot(self):
        # Dovecot's own users must reach the server's folder.
        os.chmod(self.tmp, 0o755)
        # Each test that wants a server gets its own folders.
        self.servers = getattr(self, "servers", 0) + 1
        d = os.path.join(self.tmp, "dovecot-%d" % self.servers)
        # The server keeps what it inherits open: its output goes to a file,
        # not a pipe that would never end.
        out_path = os.path.join(self.tmp, "dovecot-%d.out" % self.servers)
        with open(out_path, "w") as out_file:
            subprocess.run([os.path.join(self.source, "tests/dovecot/start-dovecot.sh"), d,
                            "--user", "tester:secret"],
                           stdout=out_file, stderr=subprocess.STDOUT, check=True, timeout=60)
        with open(out_path) as f:
            out = f.read()
        self.dovecot = dict(line.split("=", 1) for line in out.split() if "=" in line)
        self.dovecot["DIR"] = d
        # Adding an account checks its SMTP login as well: a sink with the
        # same test CA answers it.
        smtp_dir = os.path.join(self.tmp, "smtp-%d" % self.servers)
        os.makedirs(smtp_dir)
        smtp_out = os.path.join(self.tmp, "smtp-%d.out" % self.servers)
        with open(smtp_out, "w") as f:
            self.smtp = subprocess.Popen(
                ["/usr/bin/python3", os.path.join(self.source, "tests/smtp/fault-smtpd.py"),
                 smtp_dir, "--cert", os.path.join(d, "tls/server.pem"),
                 "--key", os.path.join(d, "tls/server.key"), "--user", "tester:secret"],
                stdout=f, stderr=subprocess.STDOUT)
        expect(wait_until(lambda: "PORT=" in open(smtp_out).read()), "the SMTP sink did not start")
        for line in open(smtp_out).read().split():
            if line.startswith("PORT="):
                self.dovecot["SMTP_PORT"] = line[5:]
            if line.startswith("PID="):
                self.smtp_pid = int(line[4:])

    def stop_dovecot(self):
        if getattr(self, "smtp_pid", None):
            try:
                os.kill(self.smtp_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        if getattr(self, "smtp", None):
            self.smtp.terminate()
            self.smtp.wait(10)
        if self.dovecot:
            subprocess.run([os.path.join(self.source, "tests/dovecot/stop-dovecot.sh"),
                            self.dovecot["DIR"]], check=False)
        self.dovecot, self.smtp, self.smtp_pid = None, None, None

    def imap(self, user="tester", password="secret"):
        ctx = ssl.create_default_context(cafile=self.dovecot["CA_FILE"])
        # The first login after start may meet the authentication process
        # still starting ("Temporary authentication failure").
        for attempt in range(50):
            m = imaplib.IMAP4_SSL("127.0.0.1", int(self.dovecot["IMAPS_PORT"]), ssl_context=ctx)
            try:
                m.login(user, password)
                return m
            except imaplib.IMAP4.error:
                m.shutdown()
                if attempt == 49:
                    raise
                time.sleep(0.1)


def call(s, method, *args):
    r = s.async_script("return await window.varloShell.call(arguments[0], arguments[1]);",
                       method, list(args), timeout=90)
    if "err" in r:
        raise AssertionError("%s failed: %s" % (method, r["err"]))
    return r["ok"]


def test_window_calls_and_menu(h):
    home = h.profile("window")
    driver, s = h.open(home, "window")
    try:
        s.wait_for(ROOT, 30)
        expect_size_and_limits(s, (900, 600))
        s.set_window_rect(width=1360, height=860)
        s.painted()
        s.screenshot(os.path.join(h.artifacts, "varlo-welcome.png"))
        expect(call(s, "Settings.Theme") in ("system", "light", "dark"), "theme")
        sidebar = call(s, "Mailbox.Sidebar")
        expect(not sidebar.get("accounts"), "an empty profile's sidebar: %r" % sidebar)
        r = s.async_script("""
            const out = [];
            for (const [m, a] of [['Settings.SetTheme', [42]], ['Nope.Nothing', []],
                                  ['Settings.Theme', [1, 2, 3]]]) {
              try { await window.varloShell.call(m, a); out.push('resolved'); }
              catch (e) { out.push(typeof e === 'string' && e.length > 0 ? 'text' : String(e)); }
            }
            return out;""")
        expect(r["ok"] == ["text", "text", "text"], "bad calls: %r" % r)
        s.script("""window.menuEvents = [];
                    window.varloShell.on('menu:command-palette', () => window.menuEvents.push(1));""")
        press_ctrl_k()
        s.wait_for("return window.menuEvents.length > 0")
        time.sleep(0.3)
        expect(s.script("return window.menuEvents.length") == 1, "Ctrl+K events")
        # A second copy on the same profile runs nothing and ends.
        second = subprocess.run([h.app], env=dict(h.env(home), VARLO_AUTOMATION=""),
                                capture_output=True, text=True, timeout=60)
        expect(second.returncode in (0, 3) and "already running" in second.stderr,
               "second copy: %d %r" % (second.returncode, second.stderr))
        expect(len(wd.x_windows_named("Varlo")) == 1, "a second window")
    finally:
        s.delete()
        driver.close()


def test_no_display(h):
    home = h.profile("nodisplay")
    env = h.env(home)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    r = subprocess.run([h.app], env=env, capture_output=True, text=True, timeout=60)
    lines = r.stderr.strip().splitlines()
    expect(r.returncode == 1 and len(lines) == 1 and "no display" in lines[0],
           "without a display: %d %r" % (r.returncode, r.stderr))
    expect(not os.path.exists(os.path.join(home, "data", "varlo")), "a data directory was made")


def test_stored_dark_theme_first_paint(h):
    home = h.profile("dark")
    driver, s = h.open(home, "dark-setup")
    try:
        s.wait_for(ROOT, 30)
        call(s, "Settings.SetTheme", "dark")
        s.cmd("DELETE", "/window")
    finally:
        s.delete()
        driver.close()
    # Only the settings store says dark: the page's own copy of the theme
    # (its local storage) goes.
    shutil.rmtree(os.path.join(home, "data", "varlo", "web"), ignore_errors=True)
    driver, s = h.open(home, "dark")
    try:
        shot = s.screenshot(os.path.join(h.artifacts, "varlo-dark-first.png"))
        px = wd.png_pixel(shot, 700, 400)
        expect(max(px) < 60, "first screenshot not dark: %r" % (px,))
        s.wait_for(ROOT, 30)
        s.painted()
        shot = s.screenshot(os.path.join(h.artifacts, "varlo-dark-page.png"))
        px = wd.png_pixel(shot, 700, 400)
        expect(max(px) < 60, "page not dark: %r" % (px,))
    finally:
        s.delete()
        driver.close()


MESSAGE = ("From: Ada <ada@example.com>\r\nTo: tester@example.com\r\n"
           "Subject: %s\r\nDate: Tue, 03 Mar 2026 09:05:00 +0000\r\nMessage-ID: <%s@example.com>\r\n"
           "\r\nHello from the window test.\r\n")


def add_account(h, s):
    settings = {"imap": {"host": "127.0.0.1", "port": int(h.dovecot["IMAPS_PORT"]),
                         "security": "tls", "username": "tester"},
                "smtp": {"host": "127.0.0.1", "port": int(h.dovecot["SMTP_PORT"]),
                         "security": "tls", "username": "tester"}}
    return call(s, "Accounts.AddImap", {"email": "tester@example.com", "password": "secret",
                                        "smtp_password": "", "settings": settings})


def open_with_account(h, home, name):
    """A window on `home` with the test server's account added, once the
    account's first pass has ended; the page keeps the sync events it is
    sent in window.syncEvents."""
    driver, s = h.open(home, name)
    try:
        s.wait_for(ROOT, 30)
        s.script("""window.syncEvents = [];
                    window.varloShell.on('sync:updated', (d) => window.syncEvents.push(d));""")
        add_account(h, s)
        s.wait_for("return window.syncEvents.length > 0", 60)
    except Exception:
        s.delete()
        driver.close()
        raise
    return driver, s


def inbox_thread(s, subject):
    for _ in range(200):
        rows = call(s, "Threads.List", {"all_inboxes": True, "limit": 50}) or []
        for row in rows:
            if row.get("subject") == subject:
                return row
        time.sleep(0.1)
    raise AssertionError("%s never reached the inbox" % subject)


def folder_count(h, folder):
    m = h.imap()
    try:
        typ, data = m.select('"%s"' % folder, readonly=True)
        return int(data[0]) if typ == "OK" else -1
    finally:
        m.logout()


def test_sync_event_and_archive_on_shutdown(h):
    if shutil.which("dovecot") is None and not os.path.exists("/usr/sbin/dovecot"):
        print("SKIP test_sync_event_and_archive_on_shutdown: dovecot is not installed")
        return
    h.start_dovecot()
    try:
        m = h.imap()
        for subject in ("Closing note", "Signal note"):
            m.append("INBOX", None, None, (MESSAGE % (subject, subject.replace(" ", "."))).encode())
        m.logout()
        home = h.profile("mail")
        driver, s = open_with_account(h, home, "mail")
        try:
            thread = inbox_thread(s, "Closing note")
            token = call(s, "Actions.Archive", thread["id"], "")
            expect(isinstance(token, str) and token.startswith("ob_"), "undo token %r" % token)
            # Inside the undo window: closing runs the ordered shutdown, which
            # commits and dispatches it.
            pid = h.app_pid(driver)
            s.cmd("DELETE", "/window")
            expect(wait_until(lambda: wd.process_ended(pid), 30), "varlo did not end after the window closed")
        finally:
            s.delete()
            driver.close()
        expect(folder_count(h, "INBOX") == 1, "after closing: INBOX holds %d" % folder_count(h, "INBOX"))
        driver, s = h.open(home, "mail-2")
        try:
            s.wait_for(ROOT, 30)
            thread = inbox_thread(s, "Signal note")
            call(s, "Actions.Archive", thread["id"], "")
            pid = h.app_pid(driver)
            os.kill(pid, signal.SIGTERM)
            expect(wait_until(lambda: wd.process_ended(pid), 30), "varlo did not end after SIGTERM")
        finally:
            s.delete()
            driver.close()
        expect(folder_count(h, "INBOX") == 0, "after SIGTERM: INBOX holds %d" % folder_count(h, "INBOX"))
        expect(folder_count(h, "Archive") == 2, "Archive holds %d" % folder_count(h, "Archive"))
    finally:
        h.stop_dovecot()


class SilencingProxy:
    """A loopback TCP relay to `target` that can go silent: from then on it
    drops the connections it relays, and accepts new ones without ever
    answering, as a server that hangs does."""

    def __init__(self, target_port):
        self.target = ("127.0.0.1", int(target_port))
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.silent = False
        self.relayed = []
        self.held = []
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                if self.silent:
                    self.held.append(conn)
                    continue
            try:
                upstream = socket.create_connection(self.target, timeout=10)
            except OSError:
                conn.close()
                continue
            with self.lock:
                self.relayed += [conn, upstream]
            for a, b in ((conn, upstream), (upstream, conn)):
                threading.Thread(target=self.pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for sock in (src, dst):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def go_silent(self):
        with self.lock:
            self.silent = True
            relayed, self.relayed = self.relayed, []
        for sock in relayed:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def held_count(self):
        with self.lock:
            return len(self.held)

    def close(self):
        self.listener.close()
        with self.lock:
            for sock in self.held + self.relayed:
                sock.close()


def point_account_at(db, ports):
    """Moves the stored server settings of every account from one port to
    another, while the program is not running."""
    con = sqlite3.connect(db)
    try:
        for row_id, text in con.execute("select id, imap_settings from accounts").fetchall():
            settings = json.loads(text)
            for part in settings.values():
                if isinstance(part, dict) and part.get("port") in ports:
                    part["port"] = ports[part["port"]]
            con.execute("update accounts set imap_settings = ? where id = ?",
                        (json.dumps(settings), row_id))
        con.commit()
    finally:
        con.close()


def window_mapped(wid):
    out = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
    return "IsViewable" in out


def test_quit_ends_soon_with_stalled_peers(h):
    """Quitting while a sync pass waits on a silent IMAP server and a send
    waits on a silent SMTP server: once the window is hidden the program
    ends within the undo flush's 3 s and a small margin, and the next start
    sends the message once."""
    if shutil.which("dovecot") is None and not os.path.exists("/usr/sbin/dovecot"):
        print("SKIP test_quit_ends_soon_with_stalled_peers: dovecot is not installed")
        return
    h.start_dovecot()
    imap = SilencingProxy(h.dovecot["IMAPS_PORT"])
    smtp = SilencingProxy(h.dovecot["SMTP_PORT"])
    real = dict(h.dovecot)
    h.dovecot["IMAPS_PORT"], h.dovecot["SMTP_PORT"] = str(imap.port), str(smtp.port)
    try:
        m = h.imap()
        m.append("INBOX", None, None, (MESSAGE % ("Quit note", "Quit.note")).encode())
        m.logout()
        home = h.profile("quit")
        driver, s = open_with_account(h, home, "quit")
        try:
            thread = inbox_thread(s, "Quit note")
            imap.go_silent()
            smtp.go_silent()
            account = call(s, "Mailbox.Sidebar")["accounts"][0]["account"]["id"]
            draft = call(s, "Compose.StartDraft", {"account_id": account})
            call(s, "Compose.SaveDraft", {"id": draft["id"], "subject": "Stalled send",
                                          "to": [{"name": "", "email": "ada@example.com"}],
                                          "cc": [], "bcc": [], "html": "<p>Once.</p>"})
            call(s, "Compose.SendNow", draft["id"])
            call(s, "Network.RefreshAll")
            expect(wait_until(lambda: smtp.held_count() > 0 and imap.held_count() > 0, 30),
                   "the send and the pass did not reach the silent servers: smtp %d imap %d"
                   % (smtp.held_count(), imap.held_count()))
            # And an archive inside its undo window, which quitting commits
            # and tries to carry to the silent server for at most 3 s.
            call(s, "Actions.Archive", thread["id"], "")
            pid = h.app_pid(driver)
            wid = wd.x_windows_named("Varlo")[0]
            s.script("window.varloShell.quit()")
            expect(wait_until(lambda: not window_mapped(wid), 10), "the window did not hide")
            hidden = time.monotonic()
            # A start while the first one is still ending waits for it and
            # then opens its own window.
            second = subprocess.Popen([h.app], env=dict(h.env(home), VARLO_AUTOMATION=""),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            expect(wait_until(lambda: wd.process_ended(pid), 60), "varlo did not end")
            took = time.monotonic() - hidden
            print("quit with stalled peers: ended %.2fs after the window hid" % took)
            expect(took < 4.5, "varlo ended %.1fs after its window hid" % took)
            opened = wait_until(lambda: second.poll() is not None or
                                len([w for w in wd.x_windows_named("Varlo") if window_mapped(w)]) > 0,
                                30)
            ended = second.poll()
            if ended is None:
                second.send_signal(signal.SIGTERM)
            out, err = second.communicate(timeout=30)
            print("second start during the quit: %s %r" % (
                "window shown" if ended is None else "ended %d" % ended, err.strip()[-200:]))
            expect(opened and ended is None,
                   "a start during the quit did not open a window: %r %r" % (ended, err))
        finally:
            s.delete()
            driver.close()
        imap.close()
        smtp.close()
        # The send left queued goes out once on the next start.
        h.dovecot["IMAPS_PORT"], h.dovecot["SMTP_PORT"] = real["IMAPS_PORT"], real["SMTP_PORT"]
        sent = os.path.join(h.tmp, "smtp-%d" % h.servers, "messages.jsonl")
        expect(not os.path.exists(sent), "a message was delivered through a silent server")
        point_account_at(os.path.join(home, "data", "varlo", "varlo.db"),
                         {imap.port: int(real["IMAPS_PORT"]), smtp.port: int(real["SMTP_PORT"])})
        driver, s = h.open(home, "quit-2")
        try:
            s.wait_for(ROOT, 30)
            expect(wait_until(lambda: not call(s, "Compose.ListOutbox"), 60),
                   "the send is still queued: %r" % call(s, "Compose.ListOutbox"))
            # The sink writes a message before it answers its DATA, and an
            # empty outbox means every attempt has had its answer.
            lines = open(sent).read().splitlines() if os.path.exists(sent) else []
            expect(len(lines) == 1, "messages delivered: %d" % len(lines))
        finally:
            s.delete()
            driver.close()
    finally:
        h.stop_dovecot()


def start_fake_notifications(h):
    """The stand-in notification service on this test's private session bus;
    answers its process and the file its lines go to."""
    out_path = os.path.join(h.tmp, "notifications.out")
    with open(out_path, "w") as out_file:
        proc = subprocess.Popen([h.fake_notifications], stdout=out_file, stderr=subprocess.STDOUT)
    expect(wait_until(lambda: "ready" in open(out_path).read().split("\n"), 15),
           "the fake notification service did not take the name: %s" % open(out_path).read())
    return proc, out_path


def fake_lines(path, kind):
    return [line.split("\t")[1:] for line in open(path).read().split("\n")
            if line.startswith(kind + "\t")]


def element(s, css):
    return s.cmd("POST", "/element", {"using": "css selector", "value": css})


NOTIFY_SWITCH = 'button[role="switch"][aria-label="New-mail notifications"]'


def test_notifications_badge_and_settings(h):
    """New inbox mail through Dovecot, the sync runner and libnotify reaches a
    notification service on the session bus once; with the setting switched
    off in the settings dialog it does not; the launcher badge carries the
    inboxes' unread count."""
    if shutil.which("dovecot") is None and not os.path.exists("/usr/sbin/dovecot"):
        print("SKIP test_notifications_badge_and_settings: dovecot is not installed")
        return
    if not h.fake_notifications:
        print("SKIP test_notifications_badge_and_settings: no fake notification service")
        return
    h.start_dovecot()
    fake, out = start_fake_notifications(h)

    def deliver(subject):
        m = h.imap()
        m.append("INBOX", None, None, (MESSAGE % (subject, subject.replace(" ", "."))).encode())
        m.logout()

    def settled_pass(s):
        # Passes of one account run one after another: once a later one has
        # ended, whatever the earlier one notified has been sent.
        before = s.script("return window.syncEvents.length;")
        call(s, "Network.RefreshAll")
        s.wait_for("return window.syncEvents.length > arguments[0];", 60, before)

    try:
        home = h.profile("notify")
        driver, s = open_with_account(h, home, "notify")
        try:

            deliver("Fresh note")
            call(s, "Network.RefreshAll")
            inbox_thread(s, "Fresh note")
            expect(wait_until(lambda: len(fake_lines(out, "notify")) >= 1, 30),
                   "no notification for new mail")
            settled_pass(s)
            shown = fake_lines(out, "notify")
            expect(shown == [["Varlo", "New Mail", "1 new message"]], "notifications: %r" % shown)

            # The settings dialog in this window: the switch goes off, and the
            # program's getter reads it back, also in the dialog opened again.
            s.script("location.hash = arguments[0];", "#/inbox?settings=general")
            s.wait_for("const e = document.querySelector(arguments[0]);"
                       " return !!e && e.getAttribute('aria-checked') === 'true';", 30, NOTIFY_SWITCH)
            s.screenshot(os.path.join(h.artifacts, "settings-general.png"))
            switch = element(s, NOTIFY_SWITCH)
            s.cmd("POST", "/element/%s/click" % switch[ELEMENT], {})
            s.wait_for("return document.querySelector(arguments[0]).getAttribute('aria-checked')"
                       " === 'false';", 30, NOTIFY_SWITCH)
            expect(wait_until(lambda: call(s, "Settings.NotificationsEnabled") is False, 15),
                   "the getter still reads notifications on")
            s.script("location.hash = '#/inbox';")
            s.wait_for("return !document.querySelector(arguments[0]);", 30, NOTIFY_SWITCH)
            s.script("location.hash = arguments[0];", "#/inbox?settings=general")
            s.wait_for("const e = document.querySelector(arguments[0]);"
                       " return !!e && e.getAttribute('aria-checked') === 'false';", 30, NOTIFY_SWITCH)
            s.script("location.hash = '#/inbox';")

            deliver("Quiet note")
            call(s, "Network.RefreshAll")
            inbox_thread(s, "Quiet note")
            settled_pass(s)
            shown = fake_lines(out, "notify")
            expect(len(shown) == 1, "a notification with the setting off: %r" % shown)

            # The page asks for the sidebar after every sync; that sets the
            # badge to the unread count of every inbox.
            unread = call(s, "Mailbox.Sidebar")["all_inboxes_unread"]
            expect(unread == 2, "unread in the inboxes: %r" % unread)
            expect(wait_until(lambda: (fake_lines(out, "badge") or [None])[-1] ==
                              ["application://varlo.desktop", "2", "1"], 15),
                   "badge updates: %r" % fake_lines(out, "badge"))
        finally:
            s.delete()
            driver.close()
    finally:
        fake.terminate()
        fake.wait(10)
        h.stop_dovecot()


FRAME = "iframe[data-message-frame]"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def seeded_threads(s, pattern):
    """Ids of the seeded threads (inboxes and spam) whose subject matches."""
    out = []
    for a in call(s, "Mailbox.Sidebar")["accounts"]:
        for f in a["folders"]:
            if f["role"] in ("inbox", "spam"):
                rows = call(s, "Threads.List", {"folder_id": f["id"], "limit": 2000}) or []
                out += [r["id"] for r in rows if pattern(r["subject"])]
    return out


def open_thread(s, thread_id):
    s.script("location.hash = arguments[0];", "#/inbox/" + thread_id)
    # The frame's own script reports a height: it ran under both the page's
    # inherited policy and the frame's nonce policy.
    s.wait_for("const f = document.querySelector('section[data-thread-id=\"' + arguments[0] +"
               " '\"] %s'); return !!f && f.style.height !== '160px';" % FRAME, 30, thread_id)


def in_frame(s, source):
    el = s.cmd("POST", "/element", {"using": "css selector", "value": FRAME})
    s.cmd("POST", "/frame", {"id": el})
    try:
        return s.script(source)
    finally:
        s.cmd("POST", "/frame/parent", {})


def test_message_frames(h):
    """Mail bodies in WebKitGTK: the frame is sandboxed with an opaque
    origin, runs its own script and no script of the mail, and keys pressed
    inside it reach the page, except copy."""
    if not h.seed:
        print("skip test_message_frames: no seeding tool")
        return
    home = h.profile("frames")
    env = h.env(home)
    subprocess.run([h.seed, "--messages", "800", "--now", "2026-12-01T10:00:00Z"], env=env,
                   check=True, capture_output=True, timeout=300)
    driver, s = h.open(home, "frames")
    try:
        s.wait_for(ROOT, 30)
        hostile = seeded_threads(s, lambda subject: "canary" in subject)
        expect(len(hostile) >= 7, "hostile mail seeded: %d" % len(hostile))
        for thread_id in hostile[:7]:
            open_thread(s, thread_id)
            outside = s.script("""
                const f = document.querySelector(arguments[0]);
                let reach;
                try { reach = f.contentDocument !== null || !!f.contentWindow.document; }
                catch (e) { reach = false; }
                return [f.getAttribute('sandbox'), reach, document.title];""", FRAME)
            expect(outside == ["allow-scripts", False, "Varlo"], "frame from outside: %r" % outside)
            inside = in_frame(s, """
                return [self.origin, document.title, [...document.scripts].length,
                        document.scripts[0].hasAttribute('nonce'),
                        document.querySelectorAll('iframe, object, embed').length,
                        location.href];""")
            expect(inside == ["null", "", 1, True, 0, "about:srcdoc"],
                   "frame %s from inside: %r" % (thread_id, inside))
        s.painted()
        s.screenshot(os.path.join(h.artifacts, "varlo-hostile-frame.png"))

        # Keys: Ctrl+C keeps its effect in the frame and is not forwarded;
        # J inside a message reaches the page from the frame element.
        plain = seeded_threads(s, lambda subject: subject.startswith("Re: "))
        expect(plain, "a reply in the seeded mail")
        open_thread(s, plain[0])
        s.script("""window.__keys = [];
                    document.addEventListener('keydown',
                      (e) => window.__keys.push([e.key, e.ctrlKey, e.target.tagName]));""")
        el = s.cmd("POST", "/element", {"using": "css selector", "value": FRAME})
        s.cmd("POST", "/frame", {"id": el})
        try:
            root = s.cmd("POST", "/element", {"using": "css selector",
                                              "value": "#varlo-message-root"})
            expect(isinstance(root, dict) and ELEMENT in root, "the body inside the frame: %r" % (root,))
            s.cmd("POST", "/element/%s/click" % root[ELEMENT], {})
            s.keys("\ue009", "c")
            # J moves to the next conversation, which replaces this frame.
            s.keys("j")
        finally:
            s.cmd("POST", "/frame", {"id": None})
        s.wait_for("return window.__keys.length > 0")
        time.sleep(0.3)
        keys = s.script("return window.__keys;")
        expect(keys == [["j", False, "IFRAME"]], "keys reaching the page: %r" % keys)
    finally:
        s.delete()
        driver.close()


WIDE = """<table width="1300" cellpadding="8" style="width:1300px"><tr>
<td width="420"><p id="wide-left">Left column</p></td><td width="420">middle</td>
<td width="420" align="right"><p id="wide-right">Right edge</p></td></tr></table>
<pre>%sEND</pre>""" % ("0123456789 " * 16)


def test_wide_mail_and_the_users_zone(h):
    """WebKitGTK sizes the frame its own way: a body wider than the pane
    scrolls sideways inside the frame to its right edge, and the frame's
    height still holds it with its scrollbar. And the page reads the user's
    zone from TZ, as the invitation reader does."""
    if not h.seed:
        print("skip test_wide_mail_and_the_users_zone: no seeding tool")
        return
    home = h.profile("wide")
    env = h.env(home, TZ="America/Los_Angeles")
    subprocess.run([h.seed, "--messages", "200", "--now", "2026-12-01T10:00:00Z"], env=env,
                   check=True, capture_output=True, timeout=300)
    driver, s = h.open(home, "wide", TZ="America/Los_Angeles")
    try:
        s.wait_for(ROOT, 30)
        zone = s.script("""return [Intl.DateTimeFormat().resolvedOptions().timeZone,
                                   new Date('2024-01-10T18:00:00Z').getHours()];""")
        expect(zone == ["America/Los_Angeles", 10], "the page's zone under TZ: %r" % zone)

        s.set_window_rect(width=1000, height=640)
        html = [t for t in seeded_threads(s, lambda subject: "canary" not in subject)
                if (call(s, "Threads.Get", t)["messages"][-1]["body"]["html"] or "") != ""]
        expect(html, "a seeded thread in HTML")
        open_thread(s, html[0])
        view = in_frame(s, "return document.documentElement.clientWidth;")
        in_frame(s, "document.getElementById('varlo-message-root').innerHTML = %s; return 0;"
             % json.dumps(WIDE))
        after = in_frame(s, """
            const root = document.getElementById('varlo-message-root');
            root.scrollLeft = root.scrollWidth;
            const right = document.getElementById('wide-right').getBoundingClientRect();
            const pre = document.querySelector('pre').getBoundingClientRect();
            return [root.scrollWidth > root.clientWidth + 300, root.scrollLeft > 0,
                    right.right <= document.documentElement.clientWidth,
                    pre.right <= document.documentElement.clientWidth,
                    Math.ceil(root.getBoundingClientRect().bottom)];""")
        expect(after[:4] == [True, True, True, True], "wide mail reachable in WebKitGTK: %r (view %r)"
               % (after, view))
        # The frame reports the root's new height, its scrollbar included.
        s.wait_for("return document.querySelector(arguments[0]).getBoundingClientRect().height"
                   " >= arguments[1];", 10, FRAME, after[4])
        s.painted()
        s.screenshot(os.path.join(h.artifacts, "varlo-wide-mail-1000x640.png"))
    finally:
        s.delete()
        driver.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--varlo", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--artifacts", required=True)
    p.add_argument("--seed", default="")
    p.add_argument("--fake-notifications", default="")
    p.add_argument("tests", nargs="*")
    a = p.parse_args()
    if missing_tool():
        print("SKIP: %s is not installed (scripts/deps installs it)" % missing_tool())
        return 0
    os.makedirs(a.artifacts, exist_ok=True)
    h = Varlo(a.varlo, a.artifacts, a.source)
    h.seed = a.seed
    h.fake_notifications = a.fake_notifications
    tests = [test_no_display, test_window_calls_and_menu, test_stored_dark_theme_first_paint,
             test_sync_event_and_archive_on_shutdown, test_quit_ends_soon_with_stalled_peers,
             test_notifications_badge_and_settings,
             test_message_frames, test_wide_mail_and_the_users_zone]
    return h.run_all(tests, a.tests)


if __name__ == "__main__":
    sys.exit(main())
