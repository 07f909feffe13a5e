// The document a message body is shown in: the mail's HTML with its inline
// images resolved, bare URLs linked and quoted history collapsed, under a
// content policy that admits only this build's frame script and, until the
// user allows them, no remote images.
import { cidPattern, normalizeContentId, replaceCids } from "@/lib/content-id";
import { linkifyElement } from "./links";
import { collapseHtmlQuote } from "./quotes";
import type { AttachmentRecord } from "./types";


export function cidReferences(html: string): Set<string> {
  const out = new Set<string>();
  for (const m of html.matchAll(cidPattern)) out.add(normalizeContentId(m[1]!));
  return out;
}

// Attachments referenced as images from the HTML: these show in the body,
// not as chips.
export function inlineImages(html: string, attachments: AttachmentRecord[]): AttachmentRecord[] {
  const refs = cidReferences(html);
  return attachments.filter(
    (a) => a.content_id !== "" && a.mime_type.toLowerCase().startsWith("image/") && refs.has(normalizeContentId(a.content_id)),
  );
}

export function attachmentChips(html: string, attachments: AttachmentRecord[]): AttachmentRecord[] {
  const inline = new Set(inlineImages(html, attachments).map((a) => a.id));
  return attachments.filter((a) => a.filename !== "" && !inline.has(a.id));
}

// Whether the body must be fetched from the server again: no HTML, or cid
// images none of which arrived with it.
export function needsBodyFetch(html: string, attachments: AttachmentRecord[]): boolean {
  if (html.trim() === "") return true;
  const refs = cidReferences(html);
  if (refs.size === 0) return false;
  return !attachments.some((a) => refs.has(normalizeContentId(a.content_id)));
}

const remoteImagePattern =
  /\ssrc\s*=\s*["']?\s*https?:|background(?:-image)?\s*[:=]\s*["']?\s*(?:[^;"']*\burl\(\s*(?:["']|&quot;|&#34;)?\s*)?https?:/i;

export function referencesRemoteImage(html: string): boolean {
  return remoteImagePattern.test(html);
}


export function contentPolicy(nonce: string, remoteImages: boolean): string {
  const images = remoteImages ? "img-src http: https: data: cid:;" : "img-src data: cid:;";
  return `default-src 'none'; ${images} style-src 'unsafe-inline'; script-src 'nonce-${nonce}';`;
}

// Mail laid out wider than the pane (fixed-width newsletter tables) scrolls
// sideways inside its root; the root's own height then includes the
// scrollbar, so the height the frame reports still shows all of it.
const frameStyle = `html,body{margin:0;padding:0;overflow:hidden;background:#ffffff}
body{font:14px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;color:#1c1c1c;overflow-wrap:break-word;font-variant-ligatures:none;font-feature-settings:"liga" 0,"calt" 0}
h1,h2,h3,h4,h5,h6{line-height:normal}
#varlo-message-root{padding:16px 24px;display:flow-root;overflow-x:auto;overflow-y:hidden}
img{max-width:100%;height:auto}
td img[width],th img[width]{max-width:none;height:revert-layer}
a{color:#0a66c2;text-decoration:none}
[data-varlo-quote]{display:none!important}
body.varlo-quote-open [data-varlo-quote]{display:revert!important}
body.varlo-quote-open span[data-varlo-quote]{display:inline!important}
[data-varlo-quote-toggle]{margin:8px 0}
#varlo-quote-toggle{display:inline-flex;align-items:center;height:16px;padding:0 8px;border:0;border-radius:8px;background:#e5e5e5;color:#404040;font:12px/16px system-ui,sans-serif;letter-spacing:1px;cursor:pointer}
#varlo-quote-toggle:hover{background:#d4d4d4}
mark[data-varlo-find]{background:oklch(0.924 0.12 95.746);color:oklch(0.145 0 0)}
mark[data-varlo-find-current]{background:oklch(0.828 0.189 84.429)}`;

// Elements that could load, navigate or run something from inside a
// message; the store's sanitiser already drops them, and the frame's
// policy would refuse most of what they do, but a body never needs them.
const inertTags = "script,meta,base,link,iframe,frame,frameset,object,embed,applet,portal";

function prepare(root: Element, subject: string, html: string, collapse: boolean): void {
  for (const el of root.querySelectorAll(inertTags)) el.remove();
  for (const el of root.querySelectorAll("*")) {
    for (const attr of [...el.attributes]) {
      if (/^on/i.test(attr.name)) el.removeAttribute(attr.name);
    }
  }
  linkifyElement(root);
  if (collapse) collapseHtmlQuote(root, html);
  void subject;
}

export interface BodyInput {
  html: string;
  subject: string;
  collapse: boolean;
  inline: ReadonlyMap<string, string>;
  remoteImages: boolean;
  nonce: string;
  frameScript: string;
}

const escapeAttr = (s: string) => s.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");

export function buildDocument(input: BodyInput, parser: DOMParser = new DOMParser()): string {
  const html = replaceCids(input.html, input.inline);
  const parsed = parser.parseFromString(html, "text/html");
  const root = parsed.createElement("div");
  root.id = "varlo-message-root";
  // The mail's own style sheets sit in its head; they travel into the root.
  for (const style of parsed.head ? [...parsed.head.querySelectorAll("style")] : []) root.appendChild(style);
  while (parsed.body.firstChild) root.appendChild(parsed.body.firstChild);
  prepare(root, input.subject, input.html, input.collapse);
  const policy = contentPolicy(input.nonce, input.remoteImages);
  return (
    "<!doctype html><html><head>" +
    `<meta http-equiv="Content-Security-Policy" content="${escapeAttr(policy)}">` +
    '<meta charset="utf-8">' +
    `<style>${frameStyle}</style></head><body>` +
    root.outerHTML +
    `<script nonce="${escapeAttr(input.nonce)}">${input.frameScript}</script>` +
    "</body></html>"
  );
}
