// A message without HTML: preformatted text with links, its quoted history
// behind a toggle.
import { useState } from "react";
import { cn } from "@/lib/cn";
import { countMatches } from "../lib/find";
import { useFind } from "../lib/find-context";
import { splitPlainQuote } from "../lib/quotes";
import { openExternal } from "./html-body";
import { MarkedText } from "./marked-text";

export function PlainBody({ text, collapse, source }: { text: string; collapse: boolean; source: number }) {
  const { target } = useFind();
  const parts = collapse ? splitPlainQuote(text) : null;
  const pattern = target.pattern;
  const current = pattern && target.source === source ? target.index : -1;
  const [open, setOpen] = useState(false);
  const pre = "mail-text whitespace-pre-wrap break-words px-6 py-4 font-sans text-sm leading-normal";
  if (!parts) {
    return (
      <div className={pre}>
        <MarkedText text={text} marking={{ pattern, first: 0, current }} links onOpen={openExternal} />
      </div>
    );
  }
  const replyCount = countMatches(pattern, parts.reply);
  const quoteCount = countMatches(pattern, parts.quote);
  // A current match inside the quote opens it.
  const quoteOpen = open || (current >= replyCount && current < replyCount + quoteCount);
  const label = quoteOpen ? "Hide quoted text" : "Show quoted text";
  return (
    <div className={pre}>
      <MarkedText text={parts.reply} marking={{ pattern, first: 0, current }} links onOpen={openExternal} />
      <div className="my-1">
        <button
          type="button"
          title={label}
          aria-label={label}
          aria-expanded={quoteOpen}
          onClick={() => setOpen(!quoteOpen)}
          className={cn(
            "inline-flex h-4 items-center rounded-full bg-muted px-2 text-xs leading-none tracking-widest text-muted-foreground outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring",
          )}
        >
          •••
        </button>
      </div>
      {quoteOpen ? (
        <div className="text-muted-foreground">
          <MarkedText text={parts.quote} marking={{ pattern, first: replyCount, current }} links onOpen={openExternal} />
        </div>
      ) : null}
      <MarkedText text={parts.rest} marking={{ pattern, first: replyCount + quoteCount, current }} links onOpen={openExternal} />
    </div>
  );
}
