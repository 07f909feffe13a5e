// Printing a conversation and exporting it as a PDF: read the conversation,
// build its document and hand it to the Print service. Failures never reach
// the page: a print's only goes to the log, an export's to the log and the
// native error box.
import type { QueryClient } from "@tanstack/react-query";
import { api, debugLog } from "@/lib/api";
import { errorMessage } from "@/lib/errors";
import { twelveHourClock } from "@/lib/format";
import { hourCycleQuery, inlineImageQuery, remoteImagesQuery, threadQuery, timeFormatQuery } from "@/lib/queries";
import { normalizeContentId } from "@/lib/content-id";
import { buildPrintDocument, exportFailureSentence, pdfFileName, printTitle, type PrintAddress, type PrintMessage } from "./document";

// What the open conversation adds: the messages whose remote images the
// user showed, and the inline images it already resolved (message id →
// content id → data URI).
export interface PrintViewState {
  unblocked?: Iterable<string>;
  inline?: ReadonlyMap<string, ReadonlyMap<string, string>>;
}

interface AttachmentRecord {
  id: string;
  content_id: string;
  filename: string;
  mime_type: string;
}

interface MessageDetail {
  message: { id: string; from: PrintAddress[] | PrintAddress | null; to: PrintAddress[] | null; cc: PrintAddress[] | null; date: string };
  body: { html: string; text: string } | null;
  attachments: AttachmentRecord[] | null;
  sender_allowed: boolean;
}

interface ThreadDetail {
  thread: { subject: string };
  messages: MessageDetail[] | null;
}

const cidPattern = /cid:([^\s"'()<>\\]+)/gi;

function inlineAttachments(html: string, attachments: AttachmentRecord[]): AttachmentRecord[] {
  const refs = new Set([...html.matchAll(cidPattern)].map((m) => normalizeContentId(m[1]!)));
  return attachments.filter(
    (a) => a.content_id !== "" && a.mime_type.toLowerCase().startsWith("image/") && refs.has(normalizeContentId(a.content_id)),
  );
}

async function resolveInline(client: QueryClient, list: AttachmentRecord[]): Promise<Map<string, string>> {
  const out = new Map<string, string>();
  await Promise.all(
    list.map(async (a) => {
      try {
        // The pane's entry: an image it showed is not fetched again.
        const uri = await client.fetchQuery(inlineImageQuery(a.id));
        if (typeof uri === "string" && uri.startsWith("data:")) out.set(normalizeContentId(a.content_id), uri);
      } catch {
        // An image that cannot be had prints as missing; the rest still prints.
        debugLog(`Inline image ${a.id} failed to load for printing`);
      }
    }),
  );
  return out;
}

const asList = (v: PrintAddress[] | PrintAddress | null | undefined): PrintAddress[] => (Array.isArray(v) ? v : v ? [v] : []);

export async function readConversation(client: QueryClient, threadId: string): Promise<ThreadDetail> {
  const data = await client.fetchQuery(threadQuery(threadId));
  if (!data || typeof data !== "object" || !("thread" in data)) throw new Error("the conversation could not be read");
  return data as ThreadDetail;
}

export async function conversationDocument(client: QueryClient, detail: ThreadDetail, view?: PrintViewState): Promise<string> {
  const [alwaysLoad, format] = await Promise.all([
    client.fetchQuery(remoteImagesQuery),
    client.fetchQuery(timeFormatQuery).catch(() => "system" as const),
  ]);
  const cycle = format === "system" ? await client.fetchQuery(hourCycleQuery).catch(() => "") : "";
  const unblocked = new Set(view?.unblocked ?? []);
  // Get gives the conversation oldest first, the order a printout reads in.
  const messages: PrintMessage[] = await Promise.all(
    (detail.messages ?? []).map(async (d) => {
      const html = d.body?.html ?? "";
      const attachments = d.attachments ?? [];
      const inlineList = inlineAttachments(html, attachments);
      const inlineIds = new Set(inlineList.map((a) => a.id));
      const inline = view?.inline?.get(d.message.id) ?? (await resolveInline(client, inlineList));
      return {
        from: asList(d.message.from),
        to: asList(d.message.to),
        cc: asList(d.message.cc),
        date: d.message.date,
        html,
        text: d.body?.text ?? "",
        attachments: attachments.filter((a) => a.filename !== "" && !inlineIds.has(a.id)).map((a) => a.filename),
        remoteImages: alwaysLoad === true || d.sender_allowed === true || unblocked.has(d.message.id),
        inline,
      };
    }),
  );
  return buildPrintDocument({ subject: detail.thread.subject ?? "", messages, hour12: twelveHourClock(format, cycle) });
}

export interface Busy {
  add(threadId: string): void;
  delete(threadId: string): void;
  has(threadId: string): boolean;
}

export async function printThread(client: QueryClient, busy: Busy, threadId: string, view?: PrintViewState): Promise<void> {
  if (busy.has(threadId)) return;
  busy.add(threadId);
  try {
    const detail = await readConversation(client, threadId);
    const html = await conversationDocument(client, detail, view);
    await api.Print.Document(html, printTitle(detail.thread.subject ?? ""));
  } catch {
    debugLog(`Printing thread ${threadId} failed`);
  } finally {
    busy.delete(threadId);
  }
}

export async function exportThreadPdf(client: QueryClient, busy: Busy, threadId: string, view?: PrintViewState): Promise<void> {
  if (busy.has(threadId)) return;
  let marked = false;
  try {
    const detail = await readConversation(client, threadId);
    const path = await api.Print.ChoosePDFPath(pdfFileName(detail.thread.subject ?? ""));
    if (typeof path !== "string" || path === "") return;
    busy.add(threadId);
    marked = true;
    const html = await conversationDocument(client, detail, view);
    await api.Print.ExportPDF(html, path);
  } catch (failure) {
    debugLog(`Exporting thread ${threadId} as PDF failed`);
    await api.Print.ReportExportFailure(exportFailureSentence(errorMessage(failure, ""))).catch(() => undefined);
  } finally {
    if (marked) busy.delete(threadId);
  }
}
