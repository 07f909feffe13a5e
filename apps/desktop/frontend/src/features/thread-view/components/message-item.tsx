// One message of the conversation: a line when collapsed; addresses, the
// meeting card, the body and the attachments when expanded.
import { useQueries, useQueryClient } from "@tanstack/react-query";
import { ChevronUp, Shield } from "lucide-react";
import { useEffect, useMemo } from "react";
import { api, debugLog } from "@/lib/api";
import { cn } from "@/lib/cn";
import { formatFullDate, formatListDate } from "@/lib/format";
import { inlineImageQuery } from "@/lib/queries";
import { queryKeys } from "@/lib/query-keys";
import { useHour12 } from "@/lib/use-time-format";
import { normalizeContentId } from "@/lib/content-id";
import { attachmentChips, inlineImages, needsBodyFetch, referencesRemoteImage } from "../lib/body";
import { collapsesQuotes } from "../lib/quotes";
import { senderOf, type MessageDetail } from "../lib/types";
import { AddressBlock, type ContactHooks } from "./addresses";
import { AttachmentChips } from "./attachments";
import { HtmlBody } from "./html-body";
import { MeetingCard } from "./meeting-card";
import { PlainBody } from "./plain-body";
import { IconButton, Spinner, Tip, TextButton } from "./ui";

// Bodies fetched again from the server during this run of the page; a
// message is asked for once, unless the fetch failed.
const bodyFetches = new Set<string>();

function useInlineImages(detail: MessageDetail, enabled: boolean): { map: Map<string, string>; settled: boolean } {
  const html = detail.body?.html ?? "";
  const list = useMemo(() => (enabled ? inlineImages(html, detail.attachments ?? []) : []), [enabled, html, detail.attachments]);
  const results = useQueries({
    queries: list.map((a) => inlineImageQuery(a.id)),
  });
  const settled = results.every((r) => !r.isPending);
  const key = results.map((r) => r.data ?? "").join("\n");
  const map = useMemo(() => {
    const m = new Map<string, string>();
    list.forEach((a, i) => {
      const uri = results[i]?.data;
      if (typeof uri === "string" && uri.startsWith("data:")) m.set(normalizeContentId(a.content_id), uri);
    });
    return m;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [list, key]);
  return { map, settled };
}

export function MessageItem({
  detail,
  threadId,
  subject,
  expanded,
  canCollapse,
  onToggle,
  source,
  remoteAllowed,
  onShowImages,
  onAllowSender,
  allowingSender,
  own,
  contactHooks,
  onEditDraft,
  onDiscardDraft,
}: {
  detail: MessageDetail;
  threadId: string;
  subject: string;
  expanded: boolean;
  canCollapse: boolean;
  onToggle: () => void;
  source: number;
  remoteAllowed: boolean;
  onShowImages: () => void;
  onAllowSender: () => void;
  allowingSender: boolean;
  own: string;
  contactHooks: ContactHooks;
  onEditDraft: () => void;
  onDiscardDraft: () => void;
}) {
  const hour12 = useHour12();
  const client = useQueryClient();
  const m = detail.message;
  const sender = senderOf(m);
  const html = detail.body?.html ?? "";
  const text = detail.body?.text ?? "";
  const attachments = useMemo(() => detail.attachments ?? [], [detail.attachments]);
  const { map: inline, settled } = useInlineImages(detail, expanded);

  useEffect(() => {
    if (!expanded || bodyFetches.has(m.id)) return;
    if (html === "" && text !== "") return;
    if (!needsBodyFetch(html, attachments)) return;
    bodyFetches.add(m.id);
    api.Threads.FetchMessageBody(m.id).then(
      () => client.invalidateQueries({ queryKey: queryKeys.threadOf(threadId) }),
      () => {
        bodyFetches.delete(m.id);
        debugLog(`FetchMessageBody(${m.id}) failed`);
      },
    );
  }, [expanded, m.id, html, text, attachments, client, threadId]);

  const shortDate = formatListDate(m.date, hour12);
  const fullDate = formatFullDate(m.date, hour12);
  const who = sender ? sender.name || sender.email : "";

  if (!expanded) {
    return (
      <li data-message={m.id} className="border-b">
        <button
          type="button"
          onClick={onToggle}
          className="flex w-full items-center gap-3 px-4 py-2.5 text-left text-sm outline-none hover:bg-accent focus-visible:bg-accent"
        >
          <span className={cn("w-40 shrink-0 truncate font-medium", detail.is_draft && "text-destructive")}>
            {detail.is_draft ? "Draft" : who || "Unknown sender"}
          </span>
          <span className="mail-text min-w-0 flex-1 truncate text-muted-foreground">{m.snippet}</span>
          <span className="shrink-0 text-xs text-muted-foreground">{shortDate}</span>
        </button>
      </li>
    );
  }

  const from = Array.isArray(m.from) ? m.from : m.from ? [m.from] : [];
  const collapse = collapsesQuotes(m.subject || subject);
  const remote = html !== "" && referencesRemoteImage(html);
  return (
    <li data-message={m.id} data-expanded="" className="border-b">
      <div className="flex flex-wrap items-start gap-x-3 gap-y-1 px-4 pb-2 pt-3">
        <AddressBlock
          from={from}
          to={m.to ?? []}
          cc={m.cc ?? []}
          own={own}
          accountId={m.account_id}
          seenAt={m.date}
          hooks={contactHooks}
        />
        <div className="flex shrink-0 items-center gap-2">
          {detail.is_draft ? (
            <>
              <span className="rounded border border-destructive px-1.5 text-xs font-medium text-red-700 dark:text-destructive">Draft</span>
              <TextButton aria-label="Edit draft" onClick={onEditDraft}>
                Edit
              </TextButton>
              <TextButton aria-label="Discard draft" onClick={onDiscardDraft}>
                Discard
              </TextButton>
            </>
          ) : null}
          <Tip label={fullDate}>
            <time dateTime={m.date} tabIndex={0} className="rounded text-xs text-muted-foreground outline-none focus-visible:ring-2 focus-visible:ring-ring">
              {shortDate}
            </time>
          </Tip>
          {canCollapse ? (
            <IconButton label="Collapse message" tooltip="Collapse" onClick={onToggle}>
              <ChevronUp />
            </IconButton>
          ) : null}
        </div>
      </div>
      {detail.meeting_request ? <MeetingCard meeting={detail.meeting_request} threadId={threadId} /> : null}
      {remote && !remoteAllowed ? (
        <div role="region" aria-label="Remote images" className="mx-4 mb-2 flex items-center gap-2 rounded-md border bg-muted px-3 py-1.5 text-sm">
          <Shield aria-hidden className="size-4 text-muted-foreground" />
          <span className="flex-1">Images are hidden</span>
          {sender?.email ? (
            <TextButton variant="ghost" disabled={allowingSender} onClick={onAllowSender}>
              {allowingSender ? <Spinner className="size-3" /> : null}
              Always show for this sender
            </TextButton>
          ) : null}
          <TextButton onClick={onShowImages}>Show images</TextButton>
        </div>
      ) : null}
      {html !== "" ? (
        settled ? (
          <HtmlBody
            messageId={m.id}
            html={html}
            subject={m.subject || subject}
            collapse={collapse}
            inline={inline}
            remoteImages={remoteAllowed}
            source={source}
          />
        ) : (
          <div className="h-40" role="status" aria-label="Loading message" />
        )
      ) : (
        <PlainBody text={text} collapse={collapse} source={source} />
      )}
      <AttachmentChips list={attachmentChips(html, attachments)} subject={m.subject || subject} />
    </li>
  );
}
