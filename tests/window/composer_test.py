"""The composer in the real varlo window, driven through WebKitWebDriver under
Xvfb: Reply, Reply all and Forward opened again and again on mail with
quoted HTML, pictures, signatures and long threads, and existing drafts
opened from the Drafts folder, from their conversation and from a minimised
tab, first on a seeded profile and then on an IMAP account against a
throwaway Dovecot and Postfix. Every opening must reach an editable
composer within its deadline, never the error screen; a reply sent there is
delivered with its In-Reply-To and References; no draft is left on the
server; and a loopback web server named by the mail's remote images hears
nothing while the images are hidden.

--rounds sets how often each opening is tried (CI runs fewer than a trial by
hand). Run under run-with-keyring.sh and xvfb-run (see CMakeLists.txt)."""

import argparse
import email
import http.server
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver as wd  # noqa: E402
from varlo_test import ELEMENT, ROOT, Varlo, call  # noqa: E402
from window_test import expect, missing_tool  # noqa: E402

# How long one opening may take before it counts as hung. Opening a
# composer is a few bound calls and one render; a busy two-core machine
# needs well under this.
OPEN_DEADLINE = 20

SIGNATURE = "Best,\nAnn from the window trial"

# What the page shows, read in one go: an error screen (the router's own,
# or a screen's fallback in its place), a composer still loading, a
# composer whose editor is up, or nothing.
STATE = r"""
const text = document.body.innerText || '';
if (/Something went wrong!/.test(text)) return 'error: ' + text.slice(0, 300);
const fallback = document.querySelector('[data-testid="screen-fallback"]');
if (fallback) return 'error: ' + fallback.innerText.slice(0, 300);
const dialog = document.querySelector('[role="dialog"]');
if (!dialog) return 'none';
const body = dialog.querySelector('[aria-label="Message body"][contenteditable="true"]');
if (!body) return /Loading draft/.test(dialog.innerText) ? 'loading' : 'opening';
return 'ready';
"""

BODY_TEXT = ("const b = document.querySelector('[role=\"dialog\"] [aria-label=\"Message body\"]');"
             " return b ? b.innerText : null;")


class Trial:
    """Counts each opening's outcome by kind and keeps the first failures'
    screenshots."""

    def __init__(self, h, s, name):
        self.h, self.s, self.name = h, s, name
        self.outcomes = {}
        self.shots = 0

    def record(self, kind, outcome):
        self.outcomes.setdefault(kind, {}).setdefault(outcome.split(":")[0], 0)
        self.outcomes[kind][outcome.split(":")[0]] += 1
        if outcome != "ready" and self.shots < 3:
            self.shots += 1
            self.s.screenshot(os.path.join(self.h.artifacts, "%s-%s-%d.png" % (self.name, kind, self.shots)))
            print("  %s %s: %s" % (self.name, kind, outcome))

    def wait_open(self, kind):
        """Waits for the composer to be ready; answers the outcome and
        records it. An error screen or a hang reloads the page so the next
        round starts afresh."""
        deadline = time.monotonic() + OPEN_DEADLINE
        state = "none"
        while time.monotonic() < deadline:
            state = self.s.script(STATE)
            if state == "ready" or state.startswith("error"):
                break
            time.sleep(0.05)
        outcome = state if state == "ready" or state.startswith("error") else "hung (%s)" % state
        if outcome.startswith("error"):
            # The router's screen keeps the error's text behind a button.
            outcome += " " + (self.s.script(
                "const b = [...document.querySelectorAll('button')].find((e) => e.textContent === 'Show Error');"
                " if (b) b.click(); return document.body.innerText.slice(0, 600);") or "")
        self.record(kind, outcome)
        if outcome != "ready":
            print("  %s %s: the address was %s" % (self.name, kind, self.s.script("return location.hash;")))
            self.s.script("location.reload();")
            self.s.wait_for(ROOT, 30)
        return outcome == "ready"

    def report(self):
        for kind, counts in sorted(self.outcomes.items()):
            print("  %s %-18s %s" % (self.name, kind, " ".join("%s=%d" % kv for kv in sorted(counts.items()))))
        return all(set(c) == {"ready"} for c in self.outcomes.values())


def find(s, css):
    found = s.cmd("POST", "/elements", {"using": "css selector", "value": css})
    return [e[ELEMENT] for e in found]


# Where a real click on the element would land: its middle, and only if
# the page hit at that point is the element itself or inside it. A list
# that re-sorts moves its rows under a resting point, so the point is
# checked, not assumed. Arms a one-shot listener that notes whether the
# press lands on the element (which may be gone once the click has acted).
AIM = r"""
const el = arguments[0];
if (!el.isConnected) return null;
el.scrollIntoView({block: 'nearest'});
const r = el.getBoundingClientRect();
if (r.width < 1 || r.height < 1) return null;
const x = Math.floor(r.left + r.width / 2), y = Math.floor(r.top + r.height / 2);
const hit = document.elementFromPoint(x, y);
if (!hit || !el.contains(hit)) return null;
window.__pressed = 'nothing';
document.addEventListener('pointerdown', (e) => {
  const t = e.target;
  const row = t.closest && t.closest('[data-thread-id]');
  window.__pressed = el.contains(t) ? 'ok'
    : row ? 'row ' + row.getAttribute('data-thread-id') : (t.tagName || 'node') + ' ' + String(t.className).slice(0, 60);
}, {capture: true, once: true});
window.__clicked = 'nothing';
document.addEventListener('click', (e) => {
  const t = e.target;
  window.__clicked = el.contains(t) ? 'ok' : (t.tagName || 'node') + ' ' + String(t.className).slice(0, 60);
}, {capture: true, once: true});
return [x, y];
"""


def click(s, css, timeout=OPEN_DEADLINE, settled=None):
    """A real pointer click on the first element that matches, once it is
    there, `settled()` (when given) says the page will not move it, and the
    page hit at the click point is that element. The press and the click
    are checked to have landed on it: a click that reached something else
    fails here rather than as whatever that other thing then did."""
    deadline = time.monotonic() + timeout
    while True:
        found = find(s, css)
        point = None
        if found and (settled is None or settled()):
            try:
                point = s.script(AIM, {ELEMENT: found[0]})
            except wd.WebDriverError:
                point = None  # replaced between the look-up and the aim
        if point:
            s.cmd("POST", "/actions", {"actions": [{
                "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                "actions": [{"type": "pointerMove", "x": point[0], "y": point[1], "origin": "viewport"},
                            {"type": "pointerDown", "button": 0},
                            {"type": "pointerUp", "button": 0}]}]})
            s.cmd("DELETE", "/actions")
            landed = s.script("return window.__pressed;")
            expect(landed == "ok", "the click meant for %s landed on %s" % (css, landed))
            # A press and a release on an element the page replaced in
            # between make no click on it: its action never ran.
            clicked = s.script("return window.__clicked;")
            expect(clicked == "ok", "the click meant for %s reached %s" % (css, clicked))
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)


def list_order(s):
    """The ids of the rows the list shows, top to bottom, or None while a
    row is still leaving or sliding to its place."""
    return s.script(r"""
        const list = document.querySelector('[role="listbox"][aria-label="Conversations"]');
        if (!list) return null;
        if (list.querySelector('[data-row-leaving]')) return null;
        if (list.getAnimations({subtree: true}).some((a) => a.playState === 'running')) return null;
        return [...list.querySelectorAll('[data-thread-id]')]
          .map((e) => [e.getBoundingClientRect().top, e.getAttribute('data-thread-id')])
          .sort((a, b) => a[0] - b[0]).map((r) => r[1]);""")


def list_settled(s, folder_id, stored=lambda: True):
    """A test for `click`: true once `stored()` says the last edit reached
    the store and the list shows the store's rows in the store's order,
    with none of them moving."""
    def settled():
        if not stored():
            return False
        shown = list_order(s)
        if not shown:
            return False
        want = [r["id"] for r in rows(s, folder_id)]
        if shown[0] not in want:
            return False
        start = want.index(shown[0])
        return want[start:start + len(shown)] == shown
    return settled


def click_button(s, scope, label):
    """Clicks the button in `scope` whose text is `label`."""
    return s.script("""
        const b = [...document.querySelectorAll(arguments[0] + ' button')]
          .find((e) => e.textContent.trim() === arguments[1] && !e.disabled);
        if (!b) return false;
        b.click();
        return true;""", scope, label)


def wait_closed(s):
    s.wait_for("return !document.querySelector('[role=\"dialog\"]');", OPEN_DEADLINE)


def discard(s):
    expect(click_button(s, '[role="dialog"]', "Discard"), "no Discard button")
    wait_closed(s)


def type_in_body(s, text):
    el = find(s, '[role="dialog"] [aria-label="Message body"]')
    expect(el, "no message body")
    s.cmd("POST", "/element/%s/value" % el[0], {"text": text})


def show_thread(s, thread_id):
    s.script("location.hash = arguments[0];", "#/inbox/" + thread_id)
    s.wait_for("return !!document.querySelector('section[data-thread-id=\"' + arguments[0] + '\"]"
               " [aria-label=\"Conversation actions\"] button:not([disabled])');", 30, thread_id)


KEYS = {"reply": "r", "all": "a", "forward": "f"}
BUTTONS = {"reply": "Reply", "all": "Reply all", "forward": "Forward"}


def start_from_thread(s, thread_id, kind, by_key):
    show_thread(s, thread_id)
    if by_key:
        # The keys act on the page, not in a field.
        s.script("document.activeElement && document.activeElement.blur && document.activeElement.blur();")
        s.keys(KEYS[kind])
    else:
        expect(click(s, 'section[data-thread-id="%s"] [aria-label="Conversation actions"] '
                        'button[aria-label="%s"]' % (thread_id, BUTTONS[kind])), "no %s button" % kind)


def reply_rounds(t, threads, rounds):
    """Reply, Reply all and Forward, `rounds` times each, over `threads` in
    turn, by key and by button in turn; each composer must show the quoted
    mail and the signature, and is discarded."""
    for kind in ("reply", "all", "forward"):
        for i in range(rounds):
            thread_id = threads[i % len(threads)]
            start_from_thread(t.s, thread_id, kind, by_key=i % 2 == 0)
            if not t.wait_open(kind):
                continue
            body = t.s.script(BODY_TEXT) or ""
            if "window trial" not in body:
                t.record(kind + " signature", "missing: %r" % body[-200:])
            discard(t.s)


def existing_draft_rounds(t, rounds, drafts_folder, draft_thread, draft_id, reply_thread):
    """An existing draft opened from the Drafts folder, from its
    conversation and from a minimised tab, `rounds` times each. Each
    opening adds a character, so closing saves the draft instead of
    discarding it. Closing saves behind the dialog and the saved draft
    moves to the top of Drafts, so each click there waits until that
    save is stored and the list shows it."""
    def dots():
        return call(t.s, "Compose.GetDraft", draft_id)["html"].count(".")
    typed = dots()
    for i in range(rounds):
        t.s.script("location.hash = arguments[0];", "#/f/" + drafts_folder)
        want = typed
        if not click(t.s, '[data-thread-id="%s"]' % draft_thread,
                     settled=list_settled(t.s, drafts_folder, lambda: dots() >= want)):
            t.record("from Drafts", "hung (no row)")
            continue
        if t.wait_open("from Drafts"):
            type_in_body(t.s, ".")
            typed += 1
            t.s.keys("\ue00c")  # Escape closes and keeps the edit
            wait_closed(t.s)
    for i in range(rounds):
        show_thread(t.s, reply_thread)
        if not click(t.s, 'section[data-thread-id="%s"] button[aria-label="Edit draft"]' % reply_thread):
            t.record("from conversation", "hung (no Edit draft)")
            continue
        if t.wait_open("from conversation"):
            type_in_body(t.s, ".")
            t.s.keys("\ue00c")
            wait_closed(t.s)
    # A tab: the draft minimised, then reopened from its tab.
    t.s.script("location.hash = arguments[0];", "#/f/" + drafts_folder)
    want = typed
    expect(click(t.s, '[data-thread-id="%s"]' % draft_thread,
                 settled=list_settled(t.s, drafts_folder, lambda: dots() >= want)), "the draft's row")
    if not t.wait_open("from a tab"):
        return
    for i in range(rounds):
        expect(click(t.s, '[role="dialog"] button[aria-label="Minimize"]'), "no Minimize")
        wait_closed(t.s)
        if not click(t.s, 'nav[aria-label="Minimized drafts"] button:not([aria-label])'):
            t.record("from a tab", "hung (no tab)")
            return
        if not t.wait_open("from a tab"):
            return
    type_in_body(t.s, ".")
    t.s.keys("\ue00c")
    wait_closed(t.s)


def folder_of(s, account_id, role):
    for a in call(s, "Mailbox.Sidebar")["accounts"]:
        if a["account"]["id"] == account_id:
            for f in a["folders"]:
                if f["role"] == role:
                    return f["id"]
    return None


def rows(s, folder_id):
    return call(s, "Threads.List", {"folder_id": folder_id, "limit": 2000}) or []


def last_message(s, thread_id):
    return call(s, "Threads.Get", thread_id)["messages"][-1]["message"]["id"]


def make_drafts(s, account_id, reply_thread, tag):
    """A new draft (shown in Drafts) and a reply draft inside
    `reply_thread`; answers the new draft's thread id once listed."""
    d = call(s, "Compose.StartDraft", {"account_id": account_id})
    call(s, "Compose.SaveDraft", {"id": d["id"], "to": [{"name": "", "email": "bob@example.test"}],
                                  "cc": [], "bcc": [], "subject": "Trial draft " + tag,
                                  "html": "<p>Kept between openings</p>"})
    r = call(s, "Compose.StartReply", {"thread_id": reply_thread,
                                       "message_id": last_message(s, reply_thread), "all": False})
    call(s, "Compose.SaveDraft", {"id": r["id"], "to": r.get("to") or [], "cc": [], "bcc": [],
                                  "subject": r["subject"], "html": "<p>A reply kept for later</p>" + r["html"]})
    drafts = folder_of(s, account_id, "drafts")
    for _ in range(300):
        found = [x["id"] for x in rows(s, drafts) if x["subject"] == "Trial draft " + tag]
        if found:
            return drafts, found[0], [d["id"], r["id"]]
        time.sleep(0.1)
    raise AssertionError("the trial draft never reached the Drafts list")


def set_signatures(s):
    for a in call(s, "Mailbox.Sidebar")["accounts"]:
        call(s, "Settings.SetSignature", a["account"]["id"], SIGNATURE)


def test_seeded_profile(h):
    if not h.seed:
        print("SKIP test_seeded_profile: no seeding tool")
        return
    home = h.profile("seeded")
    subprocess.run([h.seed, "--messages", "1500", "--now", "2026-12-01T10:00:00Z"], env=h.env(home),
                   check=True, capture_output=True, timeout=300)
    driver, s = h.open(home, "seeded")
    try:
        s.wait_for(ROOT, 30)
        s.set_window_rect(width=1000, height=640)
        set_signatures(s)
        sidebar = call(s, "Mailbox.Sidebar")
        inbox_rows = []
        for a in sidebar["accounts"]:
            for f in a["folders"]:
                if f["role"] == "inbox":
                    inbox_rows += rows(s, f["id"])
        # Long threads first, then quoted replies, then mail with pictures
        # or attachments: each kind gets its turn.
        longest = sorted(inbox_rows, key=lambda r: -r["message_count"])[:4]
        quoted = [r for r in inbox_rows if r["subject"].startswith("Re:")][:4]
        pictures = [r for r in inbox_rows if r["has_attachments"]][:4]
        newsletters = [r for r in inbox_rows if r["message_count"] == 1 and not r["subject"].startswith("Re:")][:4]
        chosen = []
        for group in zip(longest, quoted, pictures, newsletters):
            chosen += [r["id"] for r in group]
        expect(len(chosen) >= 8, "seeded threads to reply to: %d" % len(chosen))
        before = {a["account"]["id"]: len(rows(s, folder_of(s, a["account"]["id"], "drafts") or ""))
                  for a in sidebar["accounts"] if folder_of(s, a["account"]["id"], "drafts")}

        t = Trial(h, s, "seeded")
        reply_rounds(t, chosen, h.rounds)
        account = next(r["account_id"] for r in longest)
        drafts, draft_thread, ids = make_drafts(s, account, longest[0]["id"], "seeded")
        existing_draft_rounds(t, h.rounds, drafts, draft_thread, ids[0], longest[0]["id"])
        s.painted()
        s.screenshot(os.path.join(h.artifacts, "composer-seeded-after.png"))
        for draft_id in ids:
            call(s, "Compose.Discard", draft_id)
        ok = t.report()
        expect(ok, "composer openings on the seeded profile failed: %r" % t.outcomes)
        after = {a: len(rows(s, folder_of(s, a, "drafts"))) for a in before}
        expect(after == before, "drafts left behind: before %r, after %r" % (before, after))
    finally:
        s.delete()
        driver.close()


class Listener:
    """A loopback web server that answers every request with a 1x1 picture
    and remembers what was asked."""

    PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                        "1f15c4890000000d49444154789c6360f8cf000000030101004b6f1f5e"
                        "0000000049454e44ae426082")

    def __init__(self):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 - the library's name
                outer.requests.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(outer.PNG)))
                self.end_headers()
                self.wfile.write(outer.PNG)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def mail_for_ann(port):
    """Raw messages for ann's inbox: a newsletter whose pictures are remote
    (the listener) and embedded, a reply chain quoting HTML three deep,
    and a long thread."""
    out = []
    date = "Tue, 03 Mar 2026 09:%02d:00 +0000"
    track = "http://127.0.0.1:%d" % port
    out.append(
        "From: News <bob@example.test>\r\nTo: ann@example.test\r\nCc: cy@example.test\r\n"
        "Subject: Spring offers\r\nDate: %s\r\nMessage-ID: <news-1@example.test>\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
        "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
        "<html><head><style>td{padding:8px}</style></head><body><table><tr><td>"
        "<img src=\"%s/banner.png?to=ann@example.test\" width=\"600\" height=\"200\">"
        "<p style=\"background:url(%s/bg.png)\">Offers for ann@example.test</p>"
        "<img src=\"cid:logo@example.test\" alt=\"logo\">"
        "<img src=\"%s/open.gif?u=ann%%40example.test\" width=\"1\" height=\"1\">"
        "</td></tr></table></body></html>\r\n"
        "--rel\r\nContent-Type: image/png\r\nContent-ID: <logo@example.test>\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n%s\r\n--rel--\r\n"
        % (date % 0, track, track, track, __import__("base64").b64encode(Listener.PNG).decode()))
    refs = []
    for i in range(1, 4):
        quote = "<p>Draft %d of the budget.</p>" % i
        for j in range(i - 1, 0, -1):
            quote += "<blockquote type=\"cite\"><p>Draft %d of the budget.</p>" % j
        quote += "</blockquote>" * (i - 1)
        out.append(
            "From: Bob <bob@example.test>\r\nTo: ann@example.test\r\nCc: cy@example.test\r\n"
            "Subject: %sBudget\r\nDate: %s\r\nMessage-ID: <budget-%d@example.test>\r\n%s"
            "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
            "<html><body>%s<img src=\"%s/budget-%d.png\"></body></html>\r\n"
            % ("Re: " if i > 1 else "", date % i, i,
               ("In-Reply-To: %s\r\nReferences: %s\r\n" % (refs[-1], " ".join(refs))) if refs else "",
               quote, track, i))
        refs.append("<budget-%d@example.test>" % i)
    refs = []
    for i in range(1, 13):
        out.append(
            "From: %s\r\nTo: ann@example.test\r\nSubject: %sPlanning\r\nDate: %s\r\n"
            "Message-ID: <plan-%d@example.test>\r\n%s\r\nPart %d of the plan.\r\n"
            % ("Bob <bob@example.test>" if i % 2 else "Ann <ann@example.test>",
               "Re: " if i > 1 else "", date % (10 + i), i,
               ("In-Reply-To: %s\r\nReferences: %s\r\n" % (refs[-1], " ".join(refs))) if refs else "", i))
        refs.append("<plan-%d@example.test>" % i)
    return out


def start_servers(h):
    """Dovecot delivering for ann and bob, and Postfix submitting into it."""
    os.chmod(h.tmp, 0o755)
    d = os.path.join(h.tmp, "dovecot-mail")
    out = subprocess.run([os.path.join(h.source, "tests/dovecot/start-dovecot.sh"), d, "--delivery",
                          "--user", "ann:correct-horse", "--user", "bob:battery-staple"],
                         capture_output=True, text=True, check=True, timeout=60).stdout
    dovecot = dict(line.split("=", 1) for line in out.split() if "=" in line)
    dovecot["DIR"] = d
    h.dovecot = dovecot
    p = os.path.join(h.tmp, "postfix")
    os.makedirs(p)
    os.chmod(p, 0o755)
    out = subprocess.run([os.path.join(h.source, "tests/smtp/start-postfix.sh"), p,
                          "--lmtp-port", dovecot["LMTP_PORT"], "--auth-port", dovecot["AUTH_PORT"],
                          "--cert", os.path.join(d, "tls/server.pem"), "--key", os.path.join(d, "tls/server.key")],
                         capture_output=True, text=True, check=True, timeout=60).stdout
    postfix = dict(line.split("=", 1) for line in out.split() if "=" in line)
    postfix["DIR"] = p
    return dovecot, postfix


def stop_servers(h, postfix):
    if postfix:
        subprocess.run([os.path.join(h.source, "tests/smtp/stop-postfix.sh"), postfix["DIR"]], check=False)
    if h.dovecot:
        subprocess.run([os.path.join(h.source, "tests/dovecot/stop-dovecot.sh"), h.dovecot["DIR"]], check=False)
    h.dovecot = None


def server_drafts(h):
    """The subjects of the messages in ann's Drafts folder on the server."""
    m = h.imap("ann", "correct-horse")
    try:
        typ, data = m.select('"Drafts"', readonly=True)
        if typ != "OK" or int(data[0]) == 0:
            return []
        typ, data = m.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        return [part[1].decode(errors="replace").strip() for part in data if isinstance(part, tuple)]
    finally:
        m.logout()


def delivered(h, user, password, subject):
    """The headers of the message with `subject` in `user`'s INBOX, or None."""
    m = h.imap(user, password)
    try:
        m.select("INBOX", readonly=True)
        typ, data = m.search(None, "SUBJECT", '"%s"' % subject)
        ids = data[0].split()
        if not ids:
            return None
        typ, data = m.fetch(ids[-1], "(BODY.PEEK[HEADER])")
        return email.message_from_bytes(data[0][1])
    finally:
        m.logout()


def test_imap_account(h):
    if not os.path.exists("/usr/sbin/dovecot") or not os.path.exists("/usr/sbin/postfix"):
        print("SKIP test_imap_account: dovecot or postfix is not installed")
        return
    listener = Listener()
    postfix = None
    try:
        dovecot, postfix = start_servers(h)
        m = h.imap("ann", "correct-horse")
        for raw in mail_for_ann(listener.port):
            m.append("INBOX", None, None, raw.encode())
        m.logout()
        home = h.profile("imap")
        driver, s = h.open(home, "imap")
        try:
            s.wait_for(ROOT, 30)
            s.set_window_rect(width=1000, height=640)
            s.script("""window.syncEvents = [];
                        window.varloShell.on('sync:updated', (d) => window.syncEvents.push(d));""")
            server = {"host": "127.0.0.1", "port": int(dovecot["IMAPS_PORT"]), "security": "tls",
                      "username": "ann"}
            account = call(s, "Accounts.AddImap", {
                "email": "ann@example.test", "password": "correct-horse", "smtp_password": "",
                "settings": {"imap": server, "smtp": dict(server, port=int(postfix["STARTTLS_PORT"]),
                                                          security="starttls")}})
            account_id = account["id"]
            inbox = None
            for _ in range(600):
                inbox = folder_of(s, account_id, "inbox")
                if inbox and folder_of(s, account_id, "drafts") and len(rows(s, inbox)) >= 3:
                    break
                time.sleep(0.1)
            threads = {r["subject"]: r["id"] for r in rows(s, inbox)}
            expect({"Spring offers", "Re: Budget", "Re: Planning"} <= set(threads),
                   "ann's threads: %r" % sorted(threads))
            set_signatures(s)
            chosen = [threads["Spring offers"], threads["Re: Budget"], threads["Re: Planning"]]

            t = Trial(h, s, "imap")
            reply_rounds(t, chosen, h.rounds)
            drafts, draft_thread, ids = make_drafts(s, account_id, threads["Re: Planning"], "imap")
            existing_draft_rounds(t, h.rounds, drafts, draft_thread, ids[0], threads["Re: Planning"])
            for draft_id in ids:
                call(s, "Compose.Discard", draft_id)

            # A reply sent from the window reaches bob with its thread's
            # headers.
            start_from_thread(s, threads["Re: Budget"], "reply", by_key=False)
            if t.wait_open("send"):
                type_in_body(s, "Sounds good to me. ")
                s.painted()
                s.screenshot(os.path.join(h.artifacts, "composer-reply-imap.png"))
                s.keys(wd.CTRL, "\ue007")
                wait_closed(s)
            ok = t.report()
            expect(ok, "composer openings on the IMAP account failed: %r" % t.outcomes)
            headers = None
            deadline = time.monotonic() + 90
            while headers is None and time.monotonic() < deadline:
                headers = delivered(h, "bob", "battery-staple", "Re: Budget")
                time.sleep(0.5)
            expect(headers is not None, "the reply never reached bob")
            expect(headers["In-Reply-To"] == "<budget-3@example.test>",
                   "In-Reply-To: %r" % headers["In-Reply-To"])
            refs = (headers["References"] or "").split()
            expect(refs[-1:] == ["<budget-3@example.test>"], "References: %r" % refs)

            # Every opened and discarded draft is gone from the server too,
            # once the program's queue has drained.
            call(s, "Network.RefreshAll")
            left = None
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                left = server_drafts(h)
                if not left:
                    break
                time.sleep(0.5)
            expect(not left, "drafts left on the server: %r" % left)
            expect(listener.requests == [], "remote images loaded while hidden: %r" % listener.requests[:10])
        finally:
            s.delete()
            driver.close()
    finally:
        listener.stop()
        stop_servers(h, postfix)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--varlo", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--artifacts", required=True)
    p.add_argument("--seed", default="")
    p.add_argument("--rounds", type=int, default=20)
    p.add_argument("tests", nargs="*")
    a = p.parse_args()
    if missing_tool():
        print("SKIP: %s is not installed (scripts/deps installs it)" % missing_tool())
        return 0
    os.makedirs(a.artifacts, exist_ok=True)
    h = Varlo(a.varlo, a.artifacts, a.source)
    h.seed = a.seed
    h.rounds = a.rounds
    started = time.monotonic()
    status = h.run_all([test_seeded_profile, test_imap_account], a.tests)
    print("%d rounds each in %.0f s" % (a.rounds, time.monotonic() - started))
    return status


if __name__ == "__main__":
    sys.exit(main())
