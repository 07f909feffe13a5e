// Swapping the signature in a body when the draft changes account. Works on
// the editor's document as JSON, so it can be checked without an editor.
export interface DocNode {
  type: string;
  text?: string;
  content?: DocNode[];
  marks?: unknown[];
  attrs?: Record<string, unknown>;
}

export function normaliseSignature(text: string): string {
  return text
    .replace(/\r\n?/g, "\n")
    .split("\n")
    .map((line) => line.replace(/\s+/g, " ").trim())
    .join("\n")
    .trim();
}

const isEmptyParagraph = (node: DocNode) => node.type === "paragraph" && (node.content ?? []).length === 0;

// The text of a paragraph that holds only text and line breaks, else null.
function plainParagraphText(node: DocNode): string | null {
  if (node.type !== "paragraph") return null;
  let text = "";
  for (const child of node.content ?? []) {
    if (child.type === "text") text += child.text ?? "";
    else if (child.type === "hardBreak") text += "\n";
    else return null;
  }
  return text;
}

export function signatureParagraph(signature: string): DocNode {
  const content: DocNode[] = [];
  signature
    .replace(/\r\n?/g, "\n")
    .split("\n")
    .forEach((line, i) => {
      if (i > 0) content.push({ type: "hardBreak" });
      if (line) content.push({ type: "text", text: line });
    });
  return content.length ? { type: "paragraph", content } : { type: "paragraph" };
}

// The body with the new signature in place of the old, or null when nothing
// changes.
export function swapSignature(doc: DocNode, oldSignature: string, newSignature: string): DocNode | null {
  const before = normaliseSignature(oldSignature);
  const after = normaliseSignature(newSignature);
  if (before === after) return null;
  const blocks = doc.content ?? [];
  if (before === "") {
    if (!blocks.every(isEmptyParagraph)) return null;
    return { ...doc, content: [{ type: "paragraph" }, signatureParagraph(newSignature)] };
  }
  const at = blocks.findIndex((b) => {
    const text = plainParagraphText(b);
    return text !== null && normaliseSignature(text) === before;
  });
  if (at < 0) return null;
  const next = [...blocks];
  if (after === "") next.splice(at, 1);
  else next.splice(at, 1, signatureParagraph(newSignature));
  return { ...doc, content: next.length ? next : [{ type: "paragraph" }] };
}
