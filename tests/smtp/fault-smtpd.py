#!/usr/bin/python3
"""A scripted SMTP server on 127.0.0.1 for client tests (aiosmtpd).

  fault-smtpd.py DIR --cert PEM --key PEM [--mode tls|starttls]
                 [--fault NAME]... [--user NAME:PASSWORD] [--port N]

Serves in the background and prints PORT=N and PID=N once it listens, on a
free port or on --port (to stand in for a server stopped on that port). Each
accepted message is appended to DIR/messages.jsonl as one JSON object with
"mail_from", "mail_options", "rcpt_tos" and "data" (latin-1 text of the
bytes as received, dot-stuffing undone). Every command line received is
appended to DIR/commands.log. Faults:

  greeting421   greet with 421 and close
  greeting554   greet with 554
  ehlo500       answer EHLO with 500 (HELO works, AUTH is still accepted)
  auth454       answer AUTH with 454
  rcpt550       refuse every recipient whose address contains "reject"
  nostarttls    offer no STARTTLS (mode starttls)
  quit500       answer QUIT with 500
  silent-data   accept the data, then never answer it
  stall-STEP    log the step and then neither answer nor read, for STEP
                greeting, ehlo, starttls, auth, mail, rcpt, data (the DATA
                command) or transfer (answer DATA with 354, then read no
                more of the message)
"""

import argparse
import asyncio
import base64
import json
import os
import socket
import ssl
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult

ap = argparse.ArgumentParser()
ap.add_argument("dir")
ap.add_argument("--cert", required=True)
ap.add_argument("--key", required=True)
ap.add_argument("--mode", default="tls", choices=["tls", "starttls"])
ap.add_argument("--fault", action="append", default=[])
ap.add_argument("--user", default="tester:secret")
ap.add_argument("--port", type=int, default=0)
args = ap.parse_args()
faults = set(args.fault)
user, password = args.user.split(":", 1)
os.makedirs(args.dir, exist_ok=True)


def log_command(line):
    with open(os.path.join(args.dir, "commands.log"), "a") as f:
        f.write(line + "\n")


async def stall_at(server, step):
    """True after holding the session forever when the fault names the step."""
    if "stall-" + step not in faults:
        return False
    log_command("STALL " + step)
    server.transport.pause_reading()
    await asyncio.sleep(3600)
    return True


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if "rcpt550" in faults and "reject" in address:
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with open(os.path.join(args.dir, "messages.jsonl"), "a") as f:
            f.write(json.dumps({
                "mail_from": envelope.mail_from,
                "mail_options": envelope.mail_options,
                "rcpt_tos": envelope.rcpt_tos,
                "data": envelope.original_content.decode("latin-1"),
            }) + "\n")
        if "silent-data" in faults:
            await asyncio.sleep(3600)
        return "250 2.0.0 Ok: queued"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login.decode() == user and auth_data.password.decode() == password
    return AuthResult(success=ok, handled=False)


class FaultSMTP(SMTP):
    async def push(self, status):
        if status.startswith("220 ") and not getattr(self, "_greeted", False):
            self._greeted = True
            if await stall_at(self, "greeting"):
                return
            if "greeting421" in faults:
                await super().push("421 4.3.2 Service not available")
                self.transport.close()
                return
            if "greeting554" in faults:
                status = "554 5.3.2 No SMTP service here"
        await super().push(status)

    async def smtp_EHLO(self, hostname):
        log_command("EHLO " + hostname)
        # The first EHLO of a STARTTLS session is the plain one.
        if getattr(self, "_ehlo_seen", False) or args.mode == "tls":
            if await stall_at(self, "ehlo"):
                return
        self._ehlo_seen = True
        if "ehlo500" in faults:
            await self.push("500 5.5.2 Error: command not recognized")
            return
        await super().smtp_EHLO(hostname)

    async def smtp_HELO(self, hostname):
        log_command("HELO " + hostname)
        await super().smtp_HELO(hostname)
        if "ehlo500" in faults:
            self.session.extended_smtp = True

    async def smtp_AUTH(self, arg):
        log_command("AUTH " + (arg or ""))
        if await stall_at(self, "auth"):
            return
        if "auth454" in faults:
            await self.push("454 4.7.0 Temporary authentication failure")
            return
        await super().smtp_AUTH(arg)

    async def smtp_MAIL(self, arg):
        log_command("MAIL " + (arg or ""))
        if await stall_at(self, "mail"):
            return
        await super().smtp_MAIL(arg)

    async def smtp_RCPT(self, arg):
        log_command("RCPT " + (arg or ""))
        if await stall_at(self, "rcpt"):
            return
        await super().smtp_RCPT(arg)

    async def smtp_DATA(self, arg):
        log_command("DATA")
        if await stall_at(self, "data"):
            return
        if "stall-transfer" in faults:
            await self.push("354 End data with <CR><LF>.<CR><LF>")
            await stall_at(self, "transfer")
            return
        await super().smtp_DATA(arg)

    async def smtp_STARTTLS(self, arg):
        log_command("STARTTLS")
        if await stall_at(self, "starttls"):
            return
        await super().smtp_STARTTLS(arg)

    async def smtp_QUIT(self, arg):
        log_command("QUIT")
        if "quit500" in faults:
            await self.push("500 5.5.1 no")
            self.transport.close()
            return
        await super().smtp_QUIT(arg)


ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(args.cert, args.key)

s = socket.socket()
# Connections to a server stopped on that port may linger in TIME_WAIT.
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", args.port))
port = s.getsockname()[1]
s.close()

ready = os.path.join(args.dir, "ready")
pid = os.fork()
if pid:
    for _ in range(500):
        if os.path.exists(ready):
            print("PORT=%d" % port)
            print("PID=%d" % pid)
            sys.exit(0)
        time.sleep(0.02)
    print("fault-smtpd.py: server did not start", file=sys.stderr)
    sys.exit(1)

os.setsid()
devnull = os.open(os.devnull, os.O_RDWR)
os.dup2(devnull, 0)
os.dup2(devnull, 1)
errlog = os.open(os.path.join(args.dir, "server.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
os.dup2(errlog, 2)


class FaultController(Controller):
    def factory(self):
        kw = dict(
            hostname="fault.test",
            authenticator=authenticator,
            auth_require_tls=False,
            decode_data=False,
        )
        if args.mode == "starttls" and "nostarttls" not in faults:
            kw["tls_context"] = ctx
        return FaultSMTP(self.handler, **kw)

    def _trigger_server(self):
        # The implicit-TLS listener cannot be poked with plain text; being
        # able to connect is enough.
        with socket.create_connection((self.hostname, self.port), 1.0):
            pass


controller = FaultController(
    Handler(), hostname="127.0.0.1", port=port,
    ssl_context=ctx if args.mode == "tls" else None)
controller.start()
open(ready, "w").close()
while True:
    time.sleep(3600)
