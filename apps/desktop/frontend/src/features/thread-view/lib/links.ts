// Links in mail: bare addresses in text become links, and a clicked link
// leaves the program only as http, https or mailto.

// A link runs to the first character no URL may hold unescaped: white
// space, a control character, or one of " < > ` { } | \ ^.
// eslint-disable-next-line no-control-regex -- control characters are exactly what ends a link
const urlPattern = /(?:https?:\/\/|mailto:)[^\s\x00-\x1f\x7f"<>`{}|\\^]+/gi;
const trailing = /[),.;:!?]+$/;

export type TextPiece = { text: string } | { url: string };

// The text cut into plain runs and URLs; punctuation that ends a sentence
// or closes a parenthesis stays outside the link.
export function linkPieces(text: string): TextPiece[] {
  const out: TextPiece[] = [];
  let last = 0;
  for (const match of text.matchAll(urlPattern)) {
    const url = match[0].replace(trailing, "");
    if (!/^(?:https?:\/\/|mailto:)./i.test(url)) continue;
    const at = match.index;
    if (at > last) out.push({ text: text.slice(last, at) });
    out.push({ url });
    last = at + url.length;
  }
  if (last < text.length) out.push({ text: text.slice(last) });
  return out;
}

const skipTags = new Set(["A", "SCRIPT", "STYLE", "TEXTAREA"]);

// Turns URLs in the text nodes under `root` into links, leaving text that
// already sits in a link, a script, a style or a text area alone.
export function linkifyElement(root: Element): void {
  const doc = root.ownerDocument;
  const walker = doc.createTreeWalker(root, 4 /* text */);
  const nodes: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!/https?:\/\/|mailto:/i.test(n.nodeValue ?? "")) continue;
    let skip = false;
    for (let p = n.parentElement; p && p !== root; p = p.parentElement) {
      if (skipTags.has(p.tagName)) {
        skip = true;
        break;
      }
    }
    if (!skip) nodes.push(n as Text);
  }
  for (const node of nodes) {
    const pieces = linkPieces(node.data);
    if (!pieces.some((p) => "url" in p)) continue;
    const frag = doc.createDocumentFragment();
    for (const piece of pieces) {
      if ("url" in piece) {
        const a = doc.createElement("a");
        a.setAttribute("href", piece.url);
        a.textContent = piece.url;
        frag.appendChild(a);
      } else {
        frag.appendChild(doc.createTextNode(piece.text));
      }
    }
    node.parentNode!.replaceChild(frag, node);
  }
}

// The address a clicked link may open outside the program, or null. An
// address starting "//" is read as https; anything but http, https and
// mailto (scripts, data, files, relative paths) opens nothing.
export function externalUrl(href: unknown): string | null {
  if (typeof href !== "string") return null;
  let raw = href.trim();
  if (raw.startsWith("//")) raw = `https:${raw}`;
  let url: URL;
  try {
    url = new URL(raw);
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:" && url.protocol !== "mailto:") return null;
  if (url.protocol !== "mailto:" && url.hostname === "") return null;
  return url.href;
}
