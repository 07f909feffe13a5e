// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { normalizeContentId } from "@/lib/content-id";
import { attachmentChips, buildDocument, needsBodyFetch, referencesRemoteImage } from "./body";

const att = (id: string, content_id: string, mime_type = "image/png", filename = `${id}.png`) => ({
  id,
  content_id,
  mime_type,
  filename,
  size: 10,
});

describe("content ids and attachments", () => {
  it.each([
    ["<a@b>", "a@b"],
    [" a%40b ", "a@b"],
    ["%E0%A4%A", "%E0%A4%A"],
  ])("%s → %s", (id, expected) => expect(normalizeContentId(id)).toBe(expected));

  it("shows chips for files but not for images the body shows", () => {
    const html = '<img src="cid:p1%40x"><img src="cid:gone">';
    const list = [att("1", "<p1@x>"), att("2", "", "application/pdf", "a.pdf"), att("3", "<p3@x>"), att("4", "", "text/plain", "")];
    expect(attachmentChips(html, list).map((a) => a.id)).toEqual(["2", "3"]);
    expect(needsBodyFetch(html, list)).toBe(false);
    expect(needsBodyFetch('<img src="cid:gone">', list)).toBe(true);
    expect(needsBodyFetch("", [])).toBe(true);
    expect(needsBodyFetch("<p>hi</p>", [])).toBe(false);
  });

  it.each([
    ['<img src="https://t.example/a.gif">', true],
    ["<img src=http://t.example/a.gif>", true],
    ['<div style="background-image:url(&quot;https://t.example/bg.png&quot;)">', true],
    ['<td background="https://t.example/bg.png">', true],
    ['<img src="data:image/png;base64,AA">', false],
    ['<a href="https://t.example">link</a>', false],
  ])("%s refers to a remote image: %s", (html, expected) => expect(referencesRemoteImage(html)).toBe(expected));
});

describe("buildDocument", () => {
  const base = { subject: "Re: x", collapse: true, inline: new Map<string, string>(), remoteImages: false, frameScript: "/*s*/" };

  it("carries the policy, the nonce and the script, and resolves cid images", () => {
    const doc = buildDocument({
      ...base,
      html: '<p>hi</p><img src="cid:%3Cp1@x%3E"><img src="cid:other">',
      inline: new Map([["p1@x", "data:image/png;base64,AA"]]),
      nonce: "n-1",
    });
    expect(doc.startsWith("<!doctype html>")).toBe(true);
    expect(doc).toContain(
      "default-src 'none'; img-src data: cid:; style-src 'unsafe-inline'; script-src 'nonce-n-1';",
    );
    expect(doc).toContain('src="data:image/png;base64,AA"');
    expect(doc).toContain('src="cid:other"');
    expect(doc).toContain('<script nonce="n-1">/*s*/</script>');
    const remote = buildDocument({ ...base, html: "<p>x</p>", nonce: "n-2", remoteImages: true });
    expect(remote).toContain("img-src http: https: data: cid:;");
  });

  it("drops what could run or navigate and keeps the mail's styles", () => {
    const doc = buildDocument({
      ...base,
      nonce: "n",
      html:
        '<html><head><style>p{color:red}</style><meta http-equiv="refresh" content="0;url=https://e.example"><base href="https://e.example/"></head>' +
        '<body><p onclick="x()">a</p><script>x()</script><iframe src="https://e.example"></iframe></body></html>',
    });
    expect(doc).toContain("<style>p{color:red}</style>");
    expect(doc).not.toMatch(/onclick|refresh|<base|<iframe|x\(\)<\/script>/);
  });
});
