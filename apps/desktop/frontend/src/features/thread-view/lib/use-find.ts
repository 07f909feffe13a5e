// Find in the open conversation: the pattern, the counts per source (the
// subject, then each message), the current match and how it comes into view.
import { useCallback, useEffect, useMemo, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { countMatches, findPattern, firstMatch, ordinal, step, type FindPosition } from "./find";
import type { FindApi } from "./find-context";
import { collapsesQuotes } from "./quotes";
import { countIn, htmlText, plainParts } from "./text";
import type { MessageDetail } from "./types";

export function useFind({
  messages,
  subject,
  expanded,
  setExpanded,
}: {
  messages: MessageDetail[];
  subject: string;
  expanded: Set<string>;
  setExpanded: Dispatch<SetStateAction<Set<string>>>;
}) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  const [at, setAt] = useState<FindPosition | null>(null);
  const [wantFirst, setWantFirst] = useState(false);
  const [move, setMove] = useState(0);
  const [frameCounts, setFrameCounts] = useState<Record<string, { pattern: string; count: number }>>({});
  const input = useRef<HTMLInputElement>(null);
  const pane = useRef<HTMLDivElement>(null);
  const pattern = open ? findPattern(text) : null;

  const textCounts = useMemo(() => {
    const cache = new Map<string, string[]>();
    return (d: MessageDetail) => {
      let parts = cache.get(d.message.id);
      if (!parts) {
        const html = d.body?.html ?? "";
        parts = html !== "" ? [htmlText(html)] : plainParts(d.body?.text ?? "", collapsesQuotes(d.message.subject || subject));
        cache.set(d.message.id, parts);
      }
      return parts;
    };
  }, [subject]);

  const counts = useMemo(() => {
    if (!pattern) return [];
    return [
      countMatches(pattern, subject || "(no subject)"),
      ...messages.map((d) => {
        // An open frame's own count, once it has counted this pattern;
        // until then the page's count keeps the total steady.
        const r = frameCounts[d.message.id];
        if (expanded.has(d.message.id) && (d.body?.html ?? "") !== "" && r?.pattern === pattern) return r.count;
        return countIn(pattern, textCounts(d));
      }),
    ];
  }, [pattern, subject, messages, expanded, frameCounts, textCounts]);
  const total = counts.reduce((a, b) => a + b, 0);

  // Typing starts from the first match, once every open frame has counted.
  const framesPending = messages.some(
    (d) => expanded.has(d.message.id) && (d.body?.html ?? "") !== "" && frameCounts[d.message.id]?.pattern !== pattern,
  );
  useEffect(() => {
    if (!wantFirst || !pattern || framesPending) return;
    setWantFirst(false);
    setAt(firstMatch(counts));
    setMove((n) => n + 1);
  }, [wantFirst, pattern, framesPending, counts]);

  const onText = (next: string) => {
    setText(next);
    setAt(null);
    setWantFirst(true);
  };
  const onStep = useCallback(
    (dir: 1 | -1) => {
      setWantFirst(false);
      setAt((cur) => step(counts, cur, dir));
      setMove((n) => n + 1);
    },
    [counts],
  );
  const close = useCallback(() => {
    setOpen(false);
    setText("");
    setAt(null);
    setWantFirst(false);
  }, []);
  const openFind = useCallback(() => {
    setOpen(true);
    requestAnimationFrame(() => {
      input.current?.focus();
      input.current?.select();
    });
  }, []);

  // A current match in a collapsed message expands it.
  useEffect(() => {
    if (!at || at.source === 0) return;
    const d = messages[at.source - 1];
    if (d && !expanded.has(d.message.id)) setExpanded((s) => new Set(s).add(d.message.id));
  }, [at, messages, expanded, setExpanded]);

  // Matches the page marks itself (subject, plain text) come into view.
  useEffect(() => {
    const root = pane.current;
    if (!root || !at) return;
    const el = root.querySelector("[data-find-current]");
    if (!el) return;
    const r = el.getBoundingClientRect();
    const p = root.getBoundingClientRect();
    if (r.top < p.top || r.bottom > p.bottom) root.scrollTop += (r.top + r.bottom) / 2 - (p.top + p.bottom) / 2;
  }, [move, at]);

  const api: FindApi = useMemo(
    () => ({
      target: { pattern, source: at?.source ?? -1, index: at?.index ?? -1, move },
      reportCount: (messageId, p, count) =>
        setFrameCounts((c) => (c[messageId]?.pattern === p && c[messageId]?.count === count ? c : { ...c, [messageId]: { pattern: p, count } })),
      reveal: (frame, top, bottom) => {
        const root = pane.current;
        if (!root) return;
        const f = frame.getBoundingClientRect();
        const p = root.getBoundingClientRect();
        const a = f.top + top;
        const b = f.top + bottom;
        if (a < p.top || b > p.bottom) root.scrollTop += (a + b) / 2 - (p.top + p.bottom) / 2;
      },
    }),
    [pattern, at, move],
  );

  return {
    open,
    text,
    pattern,
    at,
    total,
    position: ordinal(counts, at),
    input,
    pane,
    api,
    onText,
    onStep,
    openFind,
    close,
  };
}
