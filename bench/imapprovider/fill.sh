#!/usr/bin/env bash
# The first fill of an IMAP account holding MESSAGES messages shaped like
# real mail, through the IMAP provider and the sync engine into a fresh
# database (imapprovider_fill_bench: sanitising, search indexing, durable
# commits), then a no-op delta pass; and, as the reference, mbsync (isync)
# pulling the same account into a fresh maildir with and without FSync, and
# its no-op resync. Prints seconds, the ratios and our peak RSS.
#
#   bench/imapprovider/fill.sh [MESSAGES]
# Builds the optimised benchmark (scripts/build, VARLO_BUILD_BENCH=ON).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
messages=${1:-10000}
command -v mbsync >/dev/null || { echo "fill.sh: mbsync is missing (scripts/deps installs isync)" >&2; exit 3; }

cmake -S "$root" -B "$root/build/default" -G Ninja -DVARLO_BUILD_BENCH=ON >/dev/null
"$root/scripts/build" -j3 imapprovider_fill_bench >/dev/null
bench="$root/build/default/bench/imapprovider/imapprovider_fill_bench"

work="$(mktemp -d)"
chmod 755 "$work"  # the server runs as an unprivileged user
trap '"$root/tests/dovecot/stop-dovecot.sh" "$work/dovecot" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
eval "$("$root/tests/dovecot/start-dovecot.sh" "$work/dovecot" --user bench:secret)"

# Mail as people get it: short notes and long quoted chains, newsletters
# with style sheets and nested tables, attachments of tens to hundreds of
# kilobytes, several charsets and transfer encodings; a tenth in Sent and a
# fifth in Archive, two thirds read.
/usr/bin/python3 - "$work/dovecot/mail/bench" "$messages" <<'PY'
import base64, os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
words = ("meeting project update invoice report travel lunch budget draft review "
         "schedule customer release design weekly notes question answer plan idea").split()
def sentence(k): return " ".join(rnd.choice(words) for _ in range(k)).capitalize() + "."
def para(): return " ".join(sentence(rnd.randint(6, 16)) for _ in range(rnd.randint(2, 6)))
def head(i, subject, extra=""):
    return (f"From: {rnd.choice(['Ann Lee','Bob Marsh','Chloé Dupont','Dmitri Ivanov'])} "
            f"<s{i % 300}@example.org>\r\nTo: bench@example.org\r\nSubject: {subject}\r\n"
            f"Date: Mon, {1 + i % 28} Jan 2024 {i % 24:02d}:{i % 60:02d}:00 +0100\r\n"
            f"Message-ID: <m{i}@example.org>\r\nMIME-Version: 1.0\r\n{extra}")
def plain(i):
    quoted = "".join("> " + para() + "\r\n>\r\n" for _ in range(rnd.randint(0, 12)))
    return head(i, f"Re: {sentence(4)}", f"In-Reply-To: <m{max(1, i - 3)}@example.org>\r\n") + \
        "Content-Type: text/plain; charset=utf-8\r\n\r\n" + para() + "\r\n\r\n" + quoted
def newsletter(i):
    rows = "".join(f"<tr><td class=c{k}><table><tr><td style='padding:4px'><a href='https://"
                   f"example.com/{i}/{k}'>{sentence(5)}</a><p>{para()}</p></td></tr></table>"
                   f"</td></tr>" for k in range(rnd.randint(5, 25)))
    style = "".join(f".c{k}{{font:14px Arial;color:#{k*97 % 4096:03x};margin:{k}px}}\n" for k in range(40))
    html = f"<html><head><style>{style}</style></head><body><table width=600>{rows}</table></body></html>"
    return head(i, f"Newsletter {i}: {sentence(3)}",
                "Content-Type: multipart/alternative; boundary=alt\r\n") + \
        "\r\n--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + para() + \
        "\r\n--alt\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: "\
        "quoted-printable\r\n\r\n" + html.replace("=", "=3D") + "\r\n--alt--\r\n"
def attachment(i):
    data = base64.encodebytes(os.urandom(rnd.randint(10, 200) * 1024)).decode().replace("\n", "\r\n")
    return head(i, f"Document {i}", "Content-Type: multipart/mixed; boundary=mix\r\n") + \
        "\r\n--mix\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + para() + \
        f"\r\n--mix\r\nContent-Type: application/pdf; name=\"doc{i}.pdf\"\r\n" \
        f"Content-Disposition: attachment; filename=\"doc{i}.pdf\"\r\n" \
        "Content-Transfer-Encoding: base64\r\n\r\n" + data + "--mix--\r\n"
def charset(i):
    kind = i % 3
    if kind == 0:
        body = ("Grüße aus Köln, " + para()).encode("iso-8859-1", "replace")
        qp = "".join(chr(b) if 32 <= b < 127 and b != 61 else f"={b:02X}" for b in body)
        return head(i, "=?ISO-8859-1?Q?Gr=FC=DFe?=", "Content-Type: text/plain; charset=iso-8859-1\r\n"
                    "Content-Transfer-Encoding: quoted-printable\r\n") + "\r\n" + qp + "\r\n"
    if kind == 1:
        body = ("“Quotes” – dashes… " + para()).encode("windows-1252")
        return head(i, "Windows text", "Content-Type: text/plain; charset=windows-1252\r\n"
                    "Content-Transfer-Encoding: base64\r\n") + "\r\n" + base64.encodebytes(body).decode().replace("\n", "\r\n")
    body = ("会議の予定について。" * rnd.randint(5, 40)).encode("shift_jis")
    return head(i, "=?UTF-8?B?5Lya6K2w?=", "Content-Type: text/plain; charset=shift_jis\r\n"
                "Content-Transfer-Encoding: base64\r\n") + "\r\n" + base64.encodebytes(body).decode().replace("\n", "\r\n")
for i in range(1, n + 1):
    r = rnd.random()
    msg = plain(i) if r < 0.4 else newsletter(i) if r < 0.7 else attachment(i) if r < 0.85 else charset(i)
    box = "" if i % 10 >= 3 else ".Sent" if i % 10 == 0 else ".Archive"
    d = os.path.join(root, box, "cur") if box else os.path.join(root, "cur")
    os.makedirs(d, exist_ok=True)
    flags = "S" if i % 3 else ""
    with open(os.path.join(d, f"{1700000000 + i}.M{i}P1.bench:2,{flags}"), "w", newline="") as f:
        f.write(msg)
for sub in ("new", "tmp"):
    os.makedirs(os.path.join(root, sub), exist_ok=True)
PY
chown -R 65534:65534 "$work/dovecot/mail"
du -sh "$work/dovecot/mail/bench" | awk '{print "mail on the server: " $1}'

mbsyncrc() {  # FSYNC LOCALDIR [MAXMESSAGES]
  cat > "$work/mbsyncrc" <<CONF
FSync $1
IMAPAccount bench
Host localhost
Port $IMAPS_PORT
User bench
Pass secret
SSLType IMAPS
CertificateFile $CA_FILE
AuthMechs LOGIN

IMAPStore remote
Account bench

MaildirStore local
Path $2/
Inbox $2/INBOX
SubFolders Verbatim

Channel bench
Far :remote:
Near :local:
Patterns *
Create Near
Sync Pull
SyncState *
${3:+MaxMessages $3}
${3:+ExpireUnread yes}
CONF
}

timed() {  # prints wall seconds of one command
  /usr/bin/time -f "%e" -o "$work/time" "$@" >"$work/out" 2>"$work/err" || { cat "$work/err" "$work/out" >&2; exit 1; }
  cat "$work/time"
}

# Warm the server's caches (index files) as a first client would.
mbsyncrc no "$work/warm"; mkdir -p "$work/warm"; mbsync -q -c "$work/mbsyncrc" bench
mkdir -p "$work/db"
export VARLO_BENCH_HOST=127.0.0.1 VARLO_BENCH_PORT=$IMAPS_PORT VARLO_BENCH_CA=$CA_FILE \
  VARLO_BENCH_USER=bench VARLO_BENCH_PASSWORD=secret VARLO_BENCH_DIR=$work/db
"$bench" --benchmark_format=json >"$work/ours.json" 2>"$work/ours.err" || { cat "$work/ours.err" >&2; exit 1; }
read -r fill noop rest rss stored all < <(/usr/bin/python3 -c '
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
if b.get("error_occurred"): sys.exit(b.get("error_message"))
print(b["fill_s"], b["noop_s"], b["rest_s"], b["peak_rss_mb"], int(b["messages"]), int(b["all_messages"]))' "$work/ours.json")
# The engine's first fill takes each folder's newest 500 messages: mbsync
# with MaxMessages 500 pulls the same set; the whole copy is compared with
# mbsync's full pull.
mbsyncrc yes "$work/window" 500; mkdir -p "$work/window"
ref_window=$(timed mbsync -q -c "$work/mbsyncrc" bench)
mbsyncrc yes "$work/durable"; mkdir -p "$work/durable"
ref_durable=$(timed mbsync -q -c "$work/mbsyncrc" bench)
ref_noop=$(timed mbsync -q -c "$work/mbsyncrc" bench)
mbsyncrc no "$work/fast"; mkdir -p "$work/fast"
ref_fast=$(timed mbsync -q -c "$work/mbsyncrc" bench)
db_size=$(du -sh "$work/db" | cut -f1)
whole=$(awk -v a="$fill" -v b="$rest" 'BEGIN { printf "%.2f", a + b }')

echo "first fill ($stored of $messages messages: each folder's newest 500), seconds"
printf "%-40s %8.2f\n" "varlo (provider + sync engine)" "$fill" \
  "mbsync MaxMessages 500, FSync yes" "$ref_window"
echo "whole account ($all messages), seconds"
printf "%-40s %8.2f\n" "varlo (first fill + the rest)" "$whole" "mbsync, FSync yes" "$ref_durable" \
  "mbsync, FSync no" "$ref_fast"
echo "no-op pass, seconds"
printf "%-40s %8.3f\n" "varlo" "$noop" "mbsync" "$ref_noop"
awk -v a="$fill" -v b="$ref_window" -v w="$whole" -v d="$ref_durable" -v c="$noop" -v e="$ref_noop" 'BEGIN {
  printf "first fill ratio (varlo / mbsync durable, same messages): %.2f (target 1.5)\n", a / b
  printf "whole copy ratio (varlo / mbsync durable): %.2f\n", w / d
  printf "no-op ratio (varlo / mbsync): %.2f (target 1.5)\n", c / e }'
printf "peak RSS: %.0f MB (target 150); database: %s\n" "$rss" "$db_size"
