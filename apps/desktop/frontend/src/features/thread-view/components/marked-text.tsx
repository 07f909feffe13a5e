// Text shown by the page itself (the subject, plain-text bodies) with find
// matches marked and, for bodies, bare URLs as links.
import type { ReactNode } from "react";
import { linkPieces } from "../lib/links";

export interface Marking {
  pattern: string | null;
  // Index of the first match in this text within its source, and the
  // current match's index in the source (-1 for none).
  first: number;
  current: number;
}

const markClass = "rounded-sm bg-find-match text-find-text";
const currentClass = "rounded-sm bg-find-current text-find-text";

function marks(text: string, m: Marking, counter: { n: number }, key: string): ReactNode[] {
  if (!m.pattern) return [text];
  let re: RegExp;
  try {
    re = new RegExp(m.pattern, "gi");
  } catch {
    return [text];
  }
  const out: ReactNode[] = [];
  let last = 0;
  for (const match of text.matchAll(re)) {
    if (match[0].length === 0) continue;
    if (match.index > last) out.push(text.slice(last, match.index));
    const index = m.first + counter.n++;
    const current = index === m.current;
    out.push(
      <mark
        key={`${key}-${match.index}`}
        data-find-match=""
        data-find-current={current ? "" : undefined}
        className={current ? currentClass : markClass}
      >
        {match[0]}
      </mark>,
    );
    last = match.index + match[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

export function MarkedText({ text, marking, links = false, onOpen }: {
  text: string;
  marking: Marking;
  links?: boolean;
  onOpen?: (url: string) => void;
}) {
  const counter = { n: 0 };
  if (!links) return <>{marks(text, marking, counter, "t")}</>;
  return (
    <>
      {linkPieces(text).map((piece, i) =>
        "url" in piece ? (
          <a
            key={i}
            href={piece.url}
            title={piece.url}
            className="text-[#0a66c2] hover:underline"
            onClick={(e) => {
              e.preventDefault();
              onOpen?.(piece.url);
            }}
          >
            {marks(piece.url, marking, counter, `l${i}`)}
          </a>
        ) : (
          <span key={i}>{marks(piece.text, marking, counter, `p${i}`)}</span>
        ),
      )}
    </>
  );
}
