// The printable document of a conversation: one self-contained HTML page,
// every message with its envelope and body, oldest first, under a content
// policy that runs no script and loads remote images only for messages
// whose images the user allowed. The Print service renders it off screen.
import { formatFullDate } from "@/lib/format";
import { replaceCids } from "@/lib/content-id";

export interface PrintAddress {
  name?: string | null;
  email?: string | null;
}

export interface PrintMessage {
  from: PrintAddress[];
  to: PrintAddress[];
  cc: PrintAddress[];
  date: string;
  html: string;
  text: string;
  // File names of the attachments shown as files (inline images left out).
  attachments: string[];
  remoteImages: boolean;
  // Content id (as normalizeContentId gives it) → data URI.
  inline: ReadonlyMap<string, string>;
}

export interface PrintInput {
  subject: string;
  messages: PrintMessage[];
  hour12: boolean;
}

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}


const remoteUrl = /^\s*https?:/i;
// url(...) in any of its three spellings; a quoted one may hold ")".
const cssUrl = /url\(\s*("[^"]*"|'[^']*'|[^)]*?)\s*\)/gi;

// CSS text with every http(s) url(...) turned into none.
export function stripRemoteCssUrls(css: string): string {
  return css.replace(cssUrl, (whole, inner: string) => {
    const bare = inner.startsWith('"') || inner.startsWith("'") ? inner.slice(1, -1) : inner;
    return remoteUrl.test(bare) ? "none" : whole;
  });
}

function stripRemoteImages(root: ParentNode): void {
  for (const el of root.querySelectorAll("*")) {
    for (const name of ["src", "background"]) {
      const value = el.getAttribute(name);
      if (value !== null && remoteUrl.test(value)) el.removeAttribute(name);
    }
    const style = el.getAttribute("style");
    if (style !== null) {
      const stripped = stripRemoteCssUrls(style);
      if (stripped !== style) el.setAttribute("style", stripped);
    }
    if (el.tagName === "STYLE" && el.textContent) {
      const stripped = stripRemoteCssUrls(el.textContent);
      if (stripped !== el.textContent) el.textContent = stripped;
    }
  }
}

// The body's markup for the document: inline images resolved, remote images
// gone unless allowed, and the mail's own head styles kept with it.
export function printableHtml(html: string, inline: ReadonlyMap<string, string>, remoteImages: boolean, parser: DOMParser): string {
  const parsed = parser.parseFromString(replaceCids(html, inline), "text/html");
  const root = parsed.createElement("div");
  for (const style of parsed.head ? [...parsed.head.querySelectorAll("style")] : []) root.appendChild(style);
  while (parsed.body.firstChild) root.appendChild(parsed.body.firstChild);
  if (!remoteImages) stripRemoteImages(root);
  return root.innerHTML;
}

function addresses(list: PrintAddress[]): string {
  return list
    .filter((a) => (a.email ?? "") !== "" || (a.name ?? "") !== "")
    .map((a) => {
      const name = (a.name ?? "").trim();
      const email = (a.email ?? "").trim();
      if (name === "") return email;
      return email === "" ? name : `${name} <${email}>`;
    })
    .join(", ");
}

const sans = `system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif`;

export const printStyle = [
  `html,body{margin:0;padding:0;background:#ffffff;color:#000000}`,
  `body{font:11pt/1.45 ${sans};overflow-wrap:anywhere;word-break:break-word}`,
  `h1{font-size:15pt;margin:0 0 10pt 0;padding:0}`,
  `.message+.message{border-top:1px solid #999999;margin-top:14pt;padding-top:10pt}`,
  `.envelope{break-inside:avoid;page-break-inside:avoid;break-after:avoid;page-break-after:avoid;margin-bottom:8pt;font-size:9.5pt;color:#222222}`,
  `.envelope .label{display:inline-block;min-width:5em;color:#666666}`,
  `.body img{max-width:100%;height:auto}`,
  `a{color:#000000;text-decoration:underline}`,
  `table{max-width:100%}`,
  `pre.body{white-space:pre-wrap;margin:0;font:10.5pt/1.45 ${sans}}`,
].join("\n");

function field(label: string, value: string): string {
  if (value === "") return "";
  return `<div class="field"><span class="label">${label}</span> ${escapeHtml(value)}</div>`;
}

export function buildPrintDocument(input: PrintInput, parser: DOMParser = new DOMParser()): string {
  const subject = escapeHtml(input.subject.trim() === "" ? "(no subject)" : input.subject);
  const remote = input.messages.some((m) => m.remoteImages);
  const images = remote ? "img-src data: cid: http: https:;" : "img-src data: cid:;";
  const policy = `default-src 'none'; ${images} style-src 'unsafe-inline'; script-src 'none';`;
  const sections = input.messages.map((m) => {
    const envelope =
      field("From", addresses(m.from)) +
      field("To", addresses(m.to)) +
      field("Cc", addresses(m.cc)) +
      field("Date", formatFullDate(m.date, input.hour12)) +
      field("Attachments", m.attachments.join(", "));
    const body =
      m.html.trim() !== ""
        ? `<div class="body">${printableHtml(m.html, m.inline, m.remoteImages, parser)}</div>`
        : `<pre class="body">${escapeHtml(m.text)}</pre>`;
    return `<section class="message"><div class="envelope">${envelope}</div>${body}</section>`;
  });
  return (
    "<!doctype html><html><head>" +
    '<meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${policy}">` +
    `<title>${subject}</title>` +
    `<style>${printStyle}</style>` +
    `</head><body><h1>${subject}</h1>${sections.join("")}</body></html>`
  );
}

// The print job's title and the PDF's name: the subject without the
// characters file systems and print queues trip on.
export function printTitle(subject: string): string {
  // eslint-disable-next-line no-control-regex
  const cleaned = subject.replace(/[/:\\?%*|"<>\u0000-\u001f\u007f-\u009f]/g, " ");
  const collapsed = cleaned.replace(/\s+/g, " ").trim();
  const cut = [...collapsed].slice(0, 120).join("").trim();
  return cut === "" ? "Email" : cut;
}

export function pdfFileName(subject: string): string {
  return `${printTitle(subject)}.pdf`;
}

// The sentence the export's error box shows for a failure's text.
export function exportFailureSentence(text: string): string {
  const t = text.trim();
  if (t === "") return "Something went wrong while saving the PDF.";
  const first = t.charAt(0).toUpperCase() + t.slice(1);
  return /[.!?]$/.test(first) ? first : `${first}.`;
}
