// The text of a message as find counts it outside its frame.
import { countMatches } from "./find";
import { splitPlainQuote } from "./quotes";

const hiddenTags = new Set(["SCRIPT", "STYLE", "TITLE", "HEAD", "NOSCRIPT", "TEMPLATE"]);

export function htmlText(html: string, parser: DOMParser = new DOMParser()): string {
  const doc = parser.parseFromString(html, "text/html");
  const walker = doc.createTreeWalker(doc.documentElement, 4 /* text */);
  let out = "";
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    let hidden = false;
    for (let p = n.parentElement; p; p = p.parentElement) {
      if (hiddenTags.has(p.tagName)) {
        hidden = true;
        break;
      }
    }
    if (!hidden) out += n.nodeValue ?? "";
  }
  return out;
}

// The plain text in the parts it is shown in: reply, quote and what
// follows, or the whole text as one part.
export function plainParts(text: string, collapse: boolean): string[] {
  const parts = collapse ? splitPlainQuote(text) : null;
  return parts ? [parts.reply, parts.quote, parts.rest] : [text];
}

export function countIn(pattern: string | null, parts: string[]): number {
  return parts.reduce((n, p) => n + countMatches(pattern, p), 0);
}
