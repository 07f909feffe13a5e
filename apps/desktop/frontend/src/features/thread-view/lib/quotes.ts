// Collapsing quoted history: the part of a reply that repeats earlier mail
// is hidden behind a toggle, in HTML and in plain text. Forwards are shown
// whole, since what they quote is the point of the message.

const forwardSubject = /^\s*(fwd|fw|wg|tr|rv|enc|vs|vb|i)\s*:/i;

export function collapsesQuotes(subject: string): boolean {
  return !forwardSubject.test(subject);
}

const blankText = (text: string) => text.replace(/\u00a0/g, " ").trim() === "";

function isBlank(node: Node): boolean {
  if (node.nodeType === 3) return blankText(node.textContent ?? "");
  if (node.nodeType !== 1) return true;
  const el = node as Element;
  if (el.tagName === "IMG" || el.querySelector("img")) return false;
  return blankText(el.textContent ?? "");
}

function isEmptyRule(node: Node): boolean {
  return node.nodeType === 1 && (node as Element).tagName === "HR" && isBlank(node);
}

function textOf(nodes: Node[]): string {
  return nodes.map((n) => (n.nodeType === 1 || n.nodeType === 3 ? (n.textContent ?? "") : "")).join("");
}

function hasImage(nodes: Node[]): boolean {
  return nodes.some((n) => n.nodeType === 1 && ((n as Element).tagName === "IMG" || (n as Element).querySelector("img")));
}

// Nothing but blank content, or a signature starting "--".
function blankOrSignature(nodes: Node[]): boolean {
  const text = textOf(nodes).replace(/\u00a0/g, " ").trim();
  if (text === "") return !hasImage(nodes);
  return text.startsWith("--");
}

function following(node: Node, stop: Node): Node[] {
  const out: Node[] = [];
  for (let cur: Node | null = node; cur && cur !== stop; cur = cur.parentNode) {
    for (let s = cur.nextSibling; s; s = s.nextSibling) out.push(s);
  }
  return out;
}

function preceding(node: Node, stop: Node): Node[] {
  const out: Node[] = [];
  for (let cur: Node | null = node; cur && cur !== stop; cur = cur.parentNode) {
    for (let s = cur.previousSibling; s; s = s.previousSibling) out.push(s);
  }
  return out;
}

function insideBlockquote(el: Element, root: Element): boolean {
  for (let p = el.parentElement; p && p !== root; p = p.parentElement) {
    if (p.tagName === "BLOCKQUOTE") return true;
  }
  return false;
}

// The nodes that make up the quote of an Outlook-style reply: the marker
// element, everything after it and the blank lines and rules just before.
function outlookQuote(root: Element): Node[] | null {
  const marker = [...root.querySelectorAll("[id]")].find(
    (el) => (el.id === "appendonsend" || el.id === "divRplyFwdMsg") && !insideBlockquote(el, root),
  );
  if (!marker) return null;
  const parent = marker.parentNode!;
  if (parent !== root && !blankOrSignature(following(parent, root))) return null;
  const nodes: Node[] = [];
  let first: Node = marker;
  for (let p = marker.previousSibling; p && (isBlank(p) || isEmptyRule(p)); p = p.previousSibling) first = p;
  for (let n: Node | null = first; n; n = n.nextSibling) nodes.push(n);
  return nodes;
}

function attribution(node: Node): Node[] {
  const skipped: Node[] = [];
  for (let p = node.previousSibling; p; p = p.previousSibling) {
    if (isBlank(p)) {
      skipped.push(p);
      continue;
    }
    const text = (p.textContent ?? "").replace(/\u00a0/g, " ").trim();
    if (text.length >= 1 && text.length <= 300 && text.endsWith(":")) return [p, ...skipped.reverse()];
    return [];
  }
  return [];
}

// The last blockquote that is not inside another, widened to the
// ancestors that hold nothing else, with its attribution line.
function blockquoteQuote(root: Element): Node[] | null {
  const quotes = [...root.querySelectorAll("blockquote")].filter((q) => !insideBlockquote(q, root));
  let node: Node | undefined = quotes[quotes.length - 1];
  if (!node) return null;
  while (node.parentNode && node.parentNode !== root) {
    const parent: Node = node.parentNode;
    const others = [...parent.childNodes].filter((c) => c !== node);
    if (!others.every(isBlank)) break;
    node = parent;
  }
  if (!blankOrSignature(following(node, root))) return null;
  return [...attribution(node), node];
}

function wrapText(node: Node): Node {
  const span = node.ownerDocument!.createElement("span");
  span.setAttribute("data-varlo-quote", "");
  node.parentNode!.replaceChild(span, node);
  span.appendChild(node);
  return span;
}

// Marks the quote in `root` (the element that holds the message's HTML) and
// puts the toggle before it. Answers whether anything was collapsed.
export function collapseHtmlQuote(root: Element, html: string): boolean {
  if (!/<blockquote|appendonsend|divrplyfwdmsg/i.test(html)) return false;
  const quote = outlookQuote(root) ?? blockquoteQuote(root);
  if (!quote || quote.length === 0) return false;
  const before = preceding(quote[0]!, root);
  if (blankText(textOf(before)) && !hasImage(before)) return false;
  const marked: Node[] = [];
  for (const node of quote) {
    if (node.nodeType === 1) {
      (node as Element).setAttribute("data-varlo-quote", "");
      for (const inner of (node as Element).querySelectorAll("*")) inner.setAttribute("data-varlo-quote", "");
      marked.push(node);
    } else if (node.nodeType === 3 && !isBlank(node)) {
      marked.push(wrapText(node));
    }
  }
  const first = marked[0];
  if (!first) return false;
  const doc = root.ownerDocument;
  const toggle = doc.createElement("div");
  toggle.setAttribute("data-varlo-quote-toggle", "");
  const button = doc.createElement("button");
  button.id = "varlo-quote-toggle";
  button.type = "button";
  button.title = "Show quoted text";
  button.setAttribute("aria-label", "Show quoted text");
  button.setAttribute("aria-expanded", "false");
  button.textContent = "•••";
  toggle.appendChild(button);
  first.parentNode!.insertBefore(toggle, first);
  return true;
}

export interface PlainParts {
  reply: string;
  quote: string;
  rest: string;
}

// A plain-text reply split into what the sender wrote, the quoted lines
// (with their attribution) and what follows them (a signature); null when
// nothing collapses.
export function splitPlainQuote(text: string): PlainParts | null {
  const lines = text.split("\n");
  const start = lines.findIndex((l) => l.startsWith(">"));
  if (start < 0) return null;
  let end = start;
  while (end < lines.length && (lines[end]!.startsWith(">") || blankText(lines[end]!))) end++;
  if (end < lines.length && !lines[end]!.startsWith("--")) return null;
  // Blank lines at the end of the run belong to what follows.
  while (end > start && blankText(lines[end - 1]!)) end--;
  let from = start;
  let p = start - 1;
  while (p >= 0 && blankText(lines[p]!)) p--;
  if (p >= 0) {
    const line = lines[p]!.trim();
    if (line.length >= 1 && line.length <= 300 && line.endsWith(":")) from = p;
  }
  const reply = lines.slice(0, from).join("\n");
  if (blankText(reply)) return null;
  return {
    reply,
    quote: lines.slice(from, end).join("\n"),
    rest: lines.slice(end).join("\n"),
  };
}
