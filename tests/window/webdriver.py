"""A small client of the WebDriver HTTP protocol for WebKitWebDriver, and
the helpers the window tests share: a free port, the driver process, the
window's X properties."""

import base64
import json
import os
import shutil
import socket
import subprocess
import time
import urllib.error
import urllib.request


class WebDriverError(Exception):
    pass


def process_ended(pid):
    """Whether the process has ended (gone, or a zombie not yet reaped)."""
    # It may go between any two reads of its entry, so one open decides.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """A WebKitWebDriver process on a free loopback port."""

    def __init__(self, env, log_path):
        exe = shutil.which("WebKitWebDriver")
        if exe is None:
            raise FileNotFoundError("WebKitWebDriver")
        self.port = free_port()
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen(
            [exe, "--port=%d" % self.port, "--host=127.0.0.1"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.base = "http://127.0.0.1:%d" % self.port
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                self.request("GET", "/status")
                return
            except (OSError, WebDriverError):
                time.sleep(0.05)
        raise RuntimeError("WebKitWebDriver did not start")

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            text = e.read().decode(errors="replace")
            raise WebDriverError("%s %s: %d %s" % (method, path, e.code, text)) from None

    def session(self, binary, args=()):
        value = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}, timeout=90)
        return Session(self, value["sessionId"])

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class Session:
    def __init__(self, driver, sid):
        self.driver = driver
        self.sid = sid

    def cmd(self, method, path, body=None, timeout=60):
        return self.driver.request(method, "/session/%s%s" % (self.sid, path), body, timeout)

    def script(self, source, *args):
        return self.cmd("POST", "/execute/sync", {"script": source, "args": list(args)})

    def async_script(self, source, *args, timeout=60):
        """Runs `source` as an async function body; its return value is the
        result (the WebDriver callback is called for it)."""
        wrapped = ("const done = arguments[arguments.length - 1];"
                   "(async () => {%s})(...Array.from(arguments).slice(0, -1)).then("
                   "(v) => done({ok: v === undefined ? null : v}), "
                   "(e) => done({err: typeof e === 'string' ? e : String(e && e.message || e)}));"
                   % source)
        self.cmd("POST", "/timeouts", {"script": int(timeout * 1000)})
        r = self.cmd("POST", "/execute/async", {"script": wrapped, "args": list(args)},
                     timeout=timeout + 10)
        return r

    def wait_for(self, source, timeout=20, *args):
        deadline = time.monotonic() + timeout
        while True:
            v = self.script(source, *args)
            if v:
                return v
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for: " + source)
            time.sleep(0.05)

    def painted(self):
        """Waits for the page's next two frames, so what it drew is on
        screen."""
        self.async_script("await new Promise((r) => requestAnimationFrame(() => "
                          "requestAnimationFrame(r)));")

    def screenshot(self, path):
        png = base64.b64decode(self.cmd("GET", "/screenshot"))
        with open(path, "wb") as f:
            f.write(png)
        return path

    def window_rect(self):
        return self.cmd("GET", "/window/rect")

    def set_window_rect(self, **rect):
        return self.cmd("POST", "/window/rect", rect)

    def keys(self, *actions):
        """Presses a chord: keys("\\ue009", "k") is Ctrl+K."""
        down = [{"type": "keyDown", "value": k} for k in actions]
        up = [{"type": "keyUp", "value": k} for k in reversed(actions)]
        self.cmd("POST", "/actions", {"actions": [
            {"type": "key", "id": "keyboard", "actions": down + up}]})
        self.cmd("DELETE", "/actions")

    def delete(self):
        try:
            self.driver.request("DELETE", "/session/%s" % self.sid, timeout=30)
        except (OSError, WebDriverError):
            pass


CTRL = "\ue009"


def x_windows_named(title):
    """The X ids of the top-level windows whose name is `title` (GTK's
    small group-leader window, which carries the application's name, is
    left out)."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True)
    ids = []
    for line in out.stdout.splitlines():
        line = line.strip()
        if not line.startswith("0x") or ('"%s"' % title) not in line:
            continue
        size = line.rsplit(")", 1)[-1].split()[0].split("+")[0]
        w, h = (int(n) for n in size.split("x"))
        if w >= 100 and h >= 100:
            ids.append(line.split()[0])
    return ids


def x_min_size(wid):
    """The minimum size in the window's WM_NORMAL_HINTS, or None."""
    out = subprocess.run(["xprop", "-id", wid, "WM_NORMAL_HINTS"], capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("program specified minimum size:"):
            w, h = line.split(":", 1)[1].split(" by ")
            return int(w), int(h)
    return None


def png_pixel(path, x, y):
    """The RGB of one pixel of a PNG (8-bit RGB or RGBA, not interlaced)."""
    import struct
    import zlib
    with open(path, "rb") as f:
        data = f.read()
    pos = 8
    idat = b""
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            width, height, depth, color = struct.unpack(">IIBB", chunk[:10])
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + n
    bpp = {2: 3, 6: 4}[color]
    # An RGBA pixel is composed over black, as a transparent snapshot is
    # no picture at all.
    raw = zlib.decompress(idat)
    stride = width * bpp
    prev = bytearray(stride)
    rows = []
    for r in range(height):
        f = raw[r * (stride + 1)]
        line = bytearray(raw[r * (stride + 1) + 1:(r + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pr = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pr) & 255
        rows.append(line)
        prev = line
        if r == y:
            break
    row = rows[y]
    px = row[x * bpp:x * bpp + bpp]
    if bpp == 4:
        return tuple(c * px[3] // 255 for c in px[:3])
    return tuple(px)
