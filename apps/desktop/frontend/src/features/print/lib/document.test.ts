// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { buildPrintDocument, exportFailureSentence, pdfFileName, printTitle, stripRemoteCssUrls, type PrintMessage } from "./document";

const message = (over: Partial<PrintMessage> = {}): PrintMessage => ({
  from: [{ name: "Ann Lee", email: "ann@example.com" }],
  to: [{ name: "", email: "bob@example.com" }],
  cc: [],
  date: "2024-03-05T21:05:00Z",
  html: "",
  text: "",
  attachments: [],
  remoteImages: false,
  inline: new Map(),
  ...over,
});

const build = (messages: PrintMessage[], subject = "Plans") => buildPrintDocument({ subject, messages, hour12: false });
const parse = (doc: string) => new DOMParser().parseFromString(doc, "text/html");
const policyOf = (doc: string) => parse(doc).querySelector('meta[http-equiv="Content-Security-Policy"]')!.getAttribute("content");

describe("the printable document", () => {
  it("escapes the subject, every envelope value and plain text, keeping line breaks", () => {
    const doc = build(
      [
        message({
          from: [{ name: `Eve "<b>x</b>" O'Neil`, email: "eve@example.com" }],
          cc: [{ name: "", email: "a&b@example.com" }],
          attachments: ["<img src=x onerror=alert(1)>.pdf", "notes.txt"],
          text: "if a < b && c\nthen <script>alert(1)</script>",
        }),
      ],
      `<script>alert("hi")</script> & 'more'`,
    );
    expect(doc).not.toContain("<script>");
    expect(doc).not.toContain("<b>x</b>");
    expect(doc).not.toContain("<img");
    const page = parse(doc);
    expect(page.title).toBe(`<script>alert("hi")</script> & 'more'`);
    expect(page.querySelector("h1")!.textContent).toBe(page.title);
    const fields = [...page.querySelectorAll(".envelope .field")].map((f) => f.textContent);
    expect(fields).toEqual([
      `From Eve "<b>x</b>" O'Neil <eve@example.com>`,
      "To bob@example.com",
      "Cc a&b@example.com",
      expect.stringMatching(/^Date \w{3} \d{1,2} Mar 2024, \d\d:05$/),
      "Attachments <img src=x onerror=alert(1)>.pdf, notes.txt",
    ]);
    const pre = page.querySelector("pre.body")!;
    expect(pre.textContent).toBe("if a < b && c\nthen <script>alert(1)</script>");
  });

  it("leaves out empty fields, names a blank subject and keeps the messages in order", () => {
    const page = parse(
      build([message({ to: [], text: "first" }), message({ from: [{ name: "Bo", email: "" }], html: "<p>second</p>" })], "  "),
    );
    expect(page.title).toBe("(no subject)");
    const sections = [...page.querySelectorAll("section.message")];
    expect(sections.map((s) => [...s.querySelectorAll(".label")].map((l) => l.textContent))).toEqual([
      ["From", "Date"],
      ["From", "To", "Date"],
    ]);
    expect(sections[1]!.querySelector(".field")!.textContent).toBe("From Bo");
    expect(sections.map((s) => s.querySelector(".body")!.textContent)).toEqual(["first", "second"]);
  });

  it("admits remote images in its policy only when a message allows them", () => {
    expect(policyOf(build([message(), message()]))).toBe("default-src 'none'; img-src data: cid:; style-src 'unsafe-inline'; script-src 'none';");
    expect(policyOf(build([message(), message({ remoteImages: true })]))).toBe(
      "default-src 'none'; img-src data: cid: http: https:; style-src 'unsafe-inline'; script-src 'none';",
    );
  });

  const remoteHtml =
    `<html><head><style>.a{background:url("https://t.example/h.png")} .b{background:url(data:image/png;base64,AA)}</style></head>` +
    `<body><img src="http://t.example/p.gif" alt="pixel"><table background=" https://t.example/bg.png"><tr><td style="background-image:url( 'http://t.example/x.png' )">cell</td></tr></table>` +
    `<img src="cid:%3Clogo@x%3E"><img src="cid:missing@x"><a href="https://example.com/">link</a></body></html>`;

  it("strips remote images from a blocked message and resolves cid images", () => {
    const doc = build([message({ html: remoteHtml, inline: new Map([["logo@x", "data:image/png;base64,TE9HTw=="]]) })]);
    expect(doc).not.toMatch(/https?:\/\/t\.example/);
    const page = parse(doc);
    const imgs = [...page.querySelectorAll(".body img")];
    expect(imgs.map((i) => i.getAttribute("src"))).toEqual([null, "data:image/png;base64,TE9HTw==", "cid:missing@x"]);
    expect(page.querySelector("table")!.hasAttribute("background")).toBe(false);
    expect(page.querySelector("td")!.getAttribute("style")).toBe("background-image:none");
    // The mail's head styles travel with its body, data: URLs untouched.
    expect(page.querySelector(".body style")!.textContent).toBe(".a{background:none} .b{background:url(data:image/png;base64,AA)}");
    expect(page.querySelector("a")!.getAttribute("href")).toBe("https://example.com/");
  });

  it("keeps remote images of a message that allows them, and only of that one", () => {
    const page = parse(build([message({ html: remoteHtml, remoteImages: true }), message({ html: remoteHtml })]));
    const [allowed, blocked] = [...page.querySelectorAll("section.message")];
    expect(allowed!.querySelector("img")!.getAttribute("src")).toBe("http://t.example/p.gif");
    expect(allowed!.querySelector("td")!.getAttribute("style")).toContain("http://t.example/x.png");
    expect(blocked!.querySelector("img")!.hasAttribute("src")).toBe(false);
  });

  it.each([
    [`url("http://a/b)c.png") url(x.png) url(HTTPS://a) url( ' https://a/' )`, `none url(x.png) none none`],
    [`url(cid:a) url('data:,x')`, `url(cid:a) url('data:,x')`],
  ])("css %s", (css, expected) => expect(stripRemoteCssUrls(css)).toBe(expected));
});

describe("print title and file name", () => {
  it.each([
    ["Re: Q3 plan/budget?", "Re Q3 plan budget"],
    ["//::/:", "Email"],
    ["", "Email"],
    ['a\\b*c|d"e<f>g%h', "a b c d e f g h"],
    ["tab\there\nnew\u0007bell\u0085", "tab here new bell"],
    ["  lots   of\u00a0 space  ", "lots of space"],
    ["x".repeat(119) + " yz", "x".repeat(119)],
    ["é".repeat(130), "é".repeat(120)],
  ])("%j → %j", (subject, title) => {
    expect(printTitle(subject)).toBe(title);
    expect(pdfFileName(subject)).toBe(`${title}.pdf`);
  });
});

describe("the export's error sentence", () => {
  it.each([
    ["the PDF could not be written to the chosen location", "The PDF could not be written to the chosen location."],
    ["  disk full!  ", "Disk full!"],
    ["Why?", "Why?"],
    ["done.", "Done."],
    ["   ", "Something went wrong while saving the PDF."],
  ])("%j → %j", (text, sentence) => expect(exportFailureSentence(text)).toBe(sentence));
});
