# Mail as people get it: short notes and long quoted chains, newsletters
# with style sheets and nested tables, attachments of tens to hundreds of
# kilobytes, several charsets and transfer encodings; a tenth in Sent and a
# fifth in Archive, two thirds read.
#
#   make_mail.py MAILDIR MESSAGES
# writes MESSAGES messages into the Maildir++ folder MAILDIR (always the same
# ones: the generator is seeded).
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
