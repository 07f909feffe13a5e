// What a minimised draft's tab says.
import type { DraftRecord } from "./compose-state";

export interface TabLabel {
  text: string;
  empty: boolean;
}

const collapse = (text: string) => text.replace(/\s+/g, " ").trim();

export function tabLabel(draft: Pick<DraftRecord, "subject" | "to" | "text">, signature = ""): TabLabel {
  const subject = draft.subject.trim();
  if (subject) return { text: subject, empty: false };
  const to = draft.to ?? [];
  if (to.length > 0) {
    const first = to[0]!;
    const more = to.length > 1 ? ` +${to.length - 1}` : "";
    return { text: `To: ${first.name.trim() || first.email}${more}`, empty: false };
  }
  let text = collapse(draft.text);
  const sig = collapse(signature);
  if (sig) text = collapse(text.replace(sig, ""));
  return text ? { text, empty: false } : { text: "Empty message", empty: true };
}
