// A message's HTML in a sandboxed frame that runs only the page's own frame
// script, and the page's side of the messages the frame posts.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState } from "react";
import { api } from "@/lib/api";
import { remoteImageQuery } from "@/lib/queries";
import { buildDocument } from "../lib/body";
import { useFind } from "../lib/find-context";
import { externalUrl } from "../lib/links";
import frameScript from "../lib/message.frame.js?raw";

type FrameMessage = { varlo: true; kind: string; [key: string]: unknown };

const isFrameMessage = (data: unknown): data is FrameMessage =>
  data !== null && typeof data === "object" && (data as { varlo?: unknown }).varlo === true;

export function openExternal(href: unknown): void {
  const url = externalUrl(href);
  if (url) void api.Settings.OpenExternalURL(url).catch(() => undefined);
}

const remoteSrc = (src: unknown): src is string => typeof src === "string" && /^https?:\/\//i.test(src);

export function HtmlBody({
  messageId,
  html,
  subject,
  collapse,
  inline,
  remoteImages,
  source,
}: {
  messageId: string;
  html: string;
  subject: string;
  collapse: boolean;
  inline: ReadonlyMap<string, string>;
  remoteImages: boolean;
  // This message's place among the find sources.
  source: number;
}) {
  const frame = useRef<HTMLIFrameElement>(null);
  const client = useQueryClient();
  const find = useFind();
  const [height, setHeight] = useState<number | null>(null);
  // A new nonce for every build: a document never reuses one another frame
  // (or an earlier build of this one) has shown.
  const doc = useMemo(
    () => buildDocument({ html, subject, collapse, inline, remoteImages, nonce: crypto.randomUUID(), frameScript }),
    [html, subject, collapse, inline, remoteImages],
  );

  const target = find.target;
  const active = target.pattern && target.source === source ? target.index : null;
  const sent = useRef<{ pattern: string | null; active: number | null; move: number } | null>(null);
  const latest = useRef({ target, active, find, remoteImages });
  latest.current = { target, active, find, remoteImages };

  const post = (message: Record<string, unknown>) => frame.current?.contentWindow?.postMessage({ varlo: true, ...message }, "*");
  const sendFind = () => {
    const { target: t, active: a } = latest.current;
    const last = sent.current;
    if (last && last.pattern === t.pattern && last.active === a && last.move === t.move) return;
    const scroll = a !== null && (!last || last.move !== t.move || last.active !== a);
    sent.current = { pattern: t.pattern, active: a, move: t.move };
    post({ kind: "find", source: t.pattern ?? "", active: a, scroll });
  };

  useEffect(() => {
    if (sent.current) sendFind();
  });

  useEffect(() => {
    const onMessage = (e: MessageEvent) => {
      const el = frame.current;
      if (!el || e.source !== el.contentWindow || !isFrameMessage(e.data)) return;
      const m = e.data;
      switch (m.kind) {
        case "ready":
          sent.current = null;
          sendFind();
          sent.current ??= { pattern: null, active: null, move: -1 };
          break;
        case "height":
          if (typeof m.value === "number" && Number.isFinite(m.value)) setHeight(Math.max(40, Math.ceil(m.value) + 1));
          break;
        case "open":
          openExternal(m.href);
          break;
        case "image-error": {
          if (!latest.current.remoteImages || !remoteSrc(m.src) || typeof m.id !== "string") break;
          const id = m.id;
          const src = m.src;
          client
            .fetchQuery(remoteImageQuery(src))
            .then((data) => {
              if (typeof data === "string") post({ kind: "image-data", id, source: src, src: data });
            })
            .catch(() => undefined);
          break;
        }
        case "find-result": {
          const { find: f, target: t } = latest.current;
          if (typeof m.height === "number" && Number.isFinite(m.height)) setHeight(Math.max(40, Math.ceil(m.height) + 1));
          if (typeof m.source !== "string" || m.source !== (t.pattern ?? "")) break;
          if (t.pattern && typeof m.count === "number") f.reportCount(messageId, t.pattern, m.count);
          if (m.scroll === true && typeof m.top === "number" && typeof m.bottom === "number") f.reveal(el, m.top, m.bottom);
          break;
        }
        case "key": {
          const init: KeyboardEventInit = {
            key: String(m.key ?? ""),
            code: String(m.code ?? ""),
            metaKey: m.metaKey === true,
            ctrlKey: m.ctrlKey === true,
            altKey: m.altKey === true,
            shiftKey: m.shiftKey === true,
            repeat: m.repeat === true,
            bubbles: true,
            cancelable: true,
          };
          el.dispatchEvent(new KeyboardEvent("keydown", init));
          break;
        }
      }
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [messageId]);

  // A rebuilt document starts without find marks; "ready" sends them again.
  useEffect(() => {
    sent.current = null;
  }, [doc]);

  return (
    <iframe
      ref={frame}
      title="Message body"
      sandbox="allow-scripts"
      srcDoc={doc}
      data-message-frame={messageId}
      className="block w-full border-0 bg-white"
      style={{ height: height ?? 160 }}
    />
  );
}
