// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { externalUrl, linkifyElement, linkPieces } from "./links";

describe("linkPieces", () => {
  it.each([
    ["see (https://a.example/x).", [{ text: "see (" }, { url: "https://a.example/x" }, { text: ")." }]],
    ["mail mailto:bo@b.example!", [{ text: "mail " }, { url: "mailto:bo@b.example" }, { text: "!" }]],
    ["two http://a.example, http://b.example?", [
      { text: "two " },
      { url: "http://a.example" },
      { text: ", " },
      { url: "http://b.example" },
      { text: "?" },
    ]],
    ["no scheme www.a.example", [{ text: "no scheme www.a.example" }]],
    ["bare https:// alone", [{ text: "bare https:// alone" }]],
  ])("%s", (text, pieces) => expect(linkPieces(text)).toEqual(pieces));

  // A link ends at the first character no URL holds; the sentence rule
  // then trims what precedes it.
  it.each([
    ["http://example.com/a`,next(1)", "http://example.com/a", "`,next(1)"],
    ['http://a.example/q"x', "http://a.example/q", '"x'],
    ["http://a.example/p>.", "http://a.example/p", ">."],
    ["http://a.example/p<b>", "http://a.example/p", "<b>"],
    ["http://a.example/{id}", "http://a.example/", "{id}"],
    ["http://a.example/x}", "http://a.example/x", "}"],
    ["http://a.example/a|b", "http://a.example/a", "|b"],
    ["http://a.example/a\\b", "http://a.example/a", "\\b"],
    ["http://a.example/a^b", "http://a.example/a", "^b"],
    ["http://a.example/a\tb", "http://a.example/a", "\tb"],
    ["http://a.example/a\u00a0b", "http://a.example/a", "\u00a0b"],
    ["http://a.example/a.`b", "http://a.example/a", ".`b"],
    ["http://a.example/p),`x", "http://a.example/p", "),`x"],
    ["https://a.example/it's(1)/x", "https://a.example/it's(1)/x", ""],
    ["https://a.example/é~ü", "https://a.example/é~ü", ""],
  ])("%j ends before %j", (text, url, rest) => {
    expect(linkPieces(text)).toEqual(rest ? [{ url }, { text: rest }] : [{ url }]);
  });
});

describe("linkifyElement", () => {
  it("links text but leaves links, scripts, styles and text areas alone", () => {
    const doc = new DOMParser().parseFromString(
      '<div id="r"><p>go https://a.example/p.</p><a href="https://b.example">https://c.example</a>' +
        "<textarea>https://d.example</textarea><style>/* https://e.example */</style></div>",
      "text/html",
    );
    const root = doc.getElementById("r")!;
    linkifyElement(root);
    expect([...root.querySelectorAll("a")].map((a) => a.getAttribute("href"))).toEqual([
      "https://a.example/p",
      "https://b.example",
    ]);
    expect(root.querySelector("p")!.textContent).toBe("go https://a.example/p.");
  });
});

describe("externalUrl", () => {
  it.each([
    ["https://a.example/x", "https://a.example/x"],
    ["  http://a.example", "http://a.example/"],
    ["//a.example/p", "https://a.example/p"],
    ["mailto:bo@b.example", "mailto:bo@b.example"],
    ["javascript:alert(1)", null],
    ["JaVaScRiPt:alert(1)", null],
    ["data:text/html,x", null],
    ["vbscript:x", null],
    ["file:///etc/passwd", null],
    ["#top", null],
    ["relative/path", null],
    ["https://", null],
    [undefined, null],
  ])("%s → %s", (href, expected) => expect(externalUrl(href)).toBe(expected));
});
