// Images in a body come from the draft, and a reply or forward quotes a
// message whose pictures may sit on a sender's server (trackers among
// them). The page never asks a server for one: an image shows when its
// address is data: (pasted pictures, the program's copies of inline parts),
// a remote one only as the program's copy and only when the user allowed
// images for the quoted message or its sender; every other image is a
// placeholder. The draft keeps the address as written.
import { DOMSerializer, type Fragment, type Schema } from "@tiptap/pm/model";

export type ImageSource = { kind: "local"; src: string } | { kind: "remote"; url: string } | { kind: "none" };

export function imageSource(src: unknown): ImageSource {
  if (typeof src !== "string") return { kind: "none" };
  const s = src.trim();
  if (/^data:image\//i.test(s) || /^blob:/i.test(s)) return { kind: "local", src: s };
  if (/^https?:\/\//i.test(s)) return { kind: "remote", url: s };
  if (s.startsWith("//")) return { kind: "remote", url: `https:${s}` };
  return { kind: "none" };
}

// What the program's FetchRemoteImage gave, when it is something to show.
export function fetchedCopy(value: unknown): string | null {
  return typeof value === "string" && /^data:image\//i.test(value) ? value : null;
}

// The body's HTML written into a document without a window: an image
// element made in the page's own document starts loading its address at
// once, even when it is never attached.
export function inertHTML(schema: Schema, content: Fragment): string {
  const doc = document.implementation.createHTMLDocument("");
  const container = doc.createElement("div");
  container.append(DOMSerializer.fromSchema(schema).serializeFragment(content, { document: doc }));
  return container.innerHTML;
}
