// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { collapseHtmlQuote, collapsesQuotes, splitPlainQuote } from "./quotes";

function collapse(html: string) {
  const doc = new DOMParser().parseFromString(`<div id="r">${html}</div>`, "text/html");
  const root = doc.getElementById("r")!;
  const done = collapseHtmlQuote(root, html);
  const quoted = [...root.querySelectorAll("[data-varlo-quote]")]
    .filter((el) => !el.parentElement?.closest("[data-varlo-quote]"))
    .map((el) => el.textContent?.trim());
  return { done, quoted, root };
}

describe("collapsesQuotes", () => {
  it.each([
    ["Re: lunch", true],
    ["Fwd: lunch", false],
    ["  fw : lunch", false],
    ["WG: Termin", false],
    ["TR: réunion", false],
    ["I: riunione", false],
    ["Info: lunch", true],
    ["Fwd lunch", true],
  ])("%s → %s", (subject, expected) => expect(collapsesQuotes(subject)).toBe(expected));
});

describe("collapseHtmlQuote", () => {
  it("hides a trailing blockquote with its attribution behind a toggle", () => {
    const { done, quoted, root } = collapse(
      "<p>Sounds good.</p><p>On Tue, Ann wrote:</p><blockquote><p>Lunch at one?</p></blockquote>",
    );
    expect(done).toBe(true);
    expect(quoted).toEqual(["On Tue, Ann wrote:", "Lunch at one?"]);
    const toggle = root.querySelector("[data-varlo-quote-toggle] button#varlo-quote-toggle")!;
    expect(toggle.getAttribute("aria-label")).toBe("Show quoted text");
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    expect(toggle.textContent).toBe("•••");
    // The toggle stands right before the quote.
    expect(toggle.parentElement!.nextElementSibling!.textContent).toBe("On Tue, Ann wrote:");
  });

  it.each([
    ["a signature after the quote still collapses", "<p>Yes.</p><blockquote>old</blockquote><p>-- <br>Bo</p>", ["old"]],
    ["own text after the quote does not", "<p>Yes.</p><blockquote>old</blockquote><p>And another thing</p>", null],
    ["nothing before the quote does not", "<p>&nbsp;</p><blockquote>old</blockquote>", null],
    ["an image before the quote is content", '<img src="data:image/png;base64,AA"><blockquote>old</blockquote>', ["old"]],
    ["the last of several top-level quotes", "<p>a</p><blockquote>one</blockquote><p>b</p><blockquote>two</blockquote>", ["two"]],
    [
      "a wrapper holding only the quote is taken whole",
      "<p>ok</p><div><br><blockquote>old</blockquote></div>",
      ["old"],
    ],
    [
      "an Outlook marker takes what follows and the rule before it",
      '<div>Thanks</div><hr><div id="divRplyFwdMsg">From: Ann</div><div>old text</div>',
      ["", "From: Ann", "old text"],
    ],
    ["a marker inside a blockquote is not the quote", '<p>x</p><blockquote><div id="appendonsend"></div>q</blockquote>', ["q"]],
    ["no quote markup at all", "<p>just a note</p>", null],
  ])("%s", (_name, html, expected) => {
    const { done, quoted } = collapse(html);
    expect(done).toBe(expected !== null);
    if (expected) expect(quoted).toEqual(expected);
  });
});

describe("splitPlainQuote", () => {
  it.each([
    [
      "reply, attribution and quote",
      "Fine by me.\n\nOn Tue, Ann wrote:\n> lunch?\n>\n> at one",
      { reply: "Fine by me.\n", quote: "On Tue, Ann wrote:\n> lunch?\n>\n> at one", rest: "" },
    ],
    [
      "a signature after the quote",
      "Yes.\n> old\n\n-- \nBo",
      { reply: "Yes.", quote: "> old", rest: "\n-- \nBo" },
    ],
    ["own text after the quote", "Yes.\n> old\nmore of mine", null],
    ["nothing before the quote", "\n> old", null],
    ["no quote", "hello", null],
  ])("%s", (_name, text, expected) => expect(splitPlainQuote(text)).toEqual(expected));
});
