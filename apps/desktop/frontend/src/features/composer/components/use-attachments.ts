// The draft's attachments: the files on the program, the uploads still on
// their way, and the one just added, shown for a moment.
import { useCallback, useRef, useState, type RefObject } from "react";
import type { QueryClient } from "@tanstack/react-query";
import { api } from "@/lib/api";
import type { DraftAttachment, DraftRecord } from "../lib/compose-state";
import { errorMessage } from "@/lib/errors";
import { queryKeys } from "@/lib/query-keys";
import { fileToBase64 } from "../lib/images";
import type { PendingUpload } from "./attachment-chips";

// The program's limit for one attached file, and its words for a larger one.
const attachmentLimitQuery = {
  queryKey: queryKeys.attachmentLimit,
  queryFn: () => api.Compose.MaxAttachmentBytes(),
  staleTime: Infinity,
};
const attachmentTooLarge = (limit: number) => `compose: attachment is larger than ${Math.round(limit / (1024 * 1024))} MB`;

const highlightMs = 2500;

export function useAttachments(draft: DraftRecord, client: QueryClient, gone: RefObject<boolean>, markEdited: () => void) {
  const [attachments, setAttachments] = useState<DraftAttachment[]>(draft.attachments ?? []);
  const [pending, setPending] = useState<PendingUpload[]>([]);
  const [highlight, setHighlight] = useState<string | null>(null);
  const [attachBusy, setAttachBusy] = useState(0);
  const [attachError, setAttachError] = useState<string | null>(null);
  const uploadCounter = useRef(0);

  const attach = useCallback(
    async (files: File[]) => {
      if (files.length === 0) return;
      setAttachError(null);
      const batch = files.map((file) => ({ file, key: `upload-${++uploadCounter.current}` }));
      setPending((p) => [...p, ...batch.map((b) => ({ key: b.key, filename: b.file.name, size: b.file.size }))]);
      setAttachBusy((n) => n + 1);
      try {
        // Unknown when the program cannot say: its own check still holds.
        const limit = await client.ensureQueryData(attachmentLimitQuery).catch(() => undefined);
        for (let i = 0; i < batch.length; i++) {
          const { file, key } = batch[i]!;
          try {
            // The program refuses these anyway; saying so here spares reading
            // and sending tens of megabytes through the bridge first.
            if (limit !== undefined && file.size > limit) throw new Error(attachmentTooLarge(limit));
            const added = await api.Compose.AddAttachment({
              draft_id: draft.id,
              filename: file.name,
              mime_type: file.type || "application/octet-stream",
              content_base64: await fileToBase64(file),
            });
            const a = asAttachment(added);
            if (gone.current) return;
            if (a) setAttachments((list) => [...list, a]);
            setPending((p) => p.filter((x) => x.key !== key));
            if (a) {
              setHighlight(a.id);
              window.setTimeout(() => setHighlight((h) => (h === a.id ? null : h)), highlightMs);
            }
            markEdited();
          } catch (failure) {
            const rest = new Set(batch.slice(i).map((b) => b.key));
            setPending((p) => p.filter((x) => !rest.has(x.key)));
            setAttachError(errorMessage(failure, "Couldn't attach that file. Try again."));
            return;
          }
        }
      } finally {
        setAttachBusy((n) => n - 1);
      }
    },
    [client, draft.id, gone, markEdited],
  );

  const removeAttachment = useCallback(
    async (id: string) => {
      setAttachBusy((n) => n + 1);
      try {
        await api.Compose.RemoveAttachment(id);
        setAttachments((list) => list.filter((a) => a.id !== id));
        markEdited();
      } finally {
        setAttachBusy((n) => n - 1);
      }
    },
    [markEdited],
  );

  return { attachments, pending, highlight, attachBusy, attachError, attach, removeAttachment };
}

export type AttachmentState = ReturnType<typeof useAttachments>;

function asAttachment(value: unknown): DraftAttachment | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== "string") return null;
  return {
    id: v.id,
    filename: typeof v.filename === "string" ? v.filename : "",
    mime_type: typeof v.mime_type === "string" ? v.mime_type : "",
    size: typeof v.size === "number" ? v.size : -1,
  };
}
