// Inline images of a message: the ids its HTML points at with "cid:" URLs,
// and the data URIs that stand in for them, for the pane and for printing.

// Content ids compare trimmed, URL-decoded and without one pair of angle
// brackets, so "<a%40b>" in a header matches "cid:a@b" in the HTML.
export function normalizeContentId(id: string): string {
  let out = id.trim();
  try {
    out = decodeURIComponent(out);
  } catch {
    // kept as written
  }
  if (out.startsWith("<")) out = out.slice(1);
  if (out.endsWith(">")) out = out.slice(0, -1);
  return out;
}

export const cidPattern = /cid:([^\s"'()<>\\]+)/gi;

// Swaps every cid: URL whose image is known for its data URI.
export function replaceCids(html: string, inline: ReadonlyMap<string, string>): string {
  if (inline.size === 0) return html;
  return html.replace(cidPattern, (whole, id: string) => inline.get(normalizeContentId(id)) ?? whole);
}
