// One open composer: the fields, the body, the attachments and the actions
// of one draft. It lives from the moment the `compose` parameter names the
// draft until the parameter goes; its timers go with it.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Minus, Paperclip, X } from "lucide-react";
import { Dialog as D } from "radix-ui";
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { Button } from "@/components/ui/button";
import { Spinner } from "@/components/ui/spinner";
import { pushSendUndo } from "@/lib/actions";
import { api } from "@/lib/api";
import { cn } from "@/lib/cn";
import { asDraft, composeStore, reachedServer, type DraftAttachment, type DraftRecord } from "@/lib/compose-state";
import { registerStepAside } from "@/lib/compose-start";
import { errorMessage } from "@/lib/errors";
import { registerFlush } from "@/lib/flush-drafts";
import { formatClock } from "@/lib/format";
import { fromRulesQuery, sidebarQuery } from "@/lib/queries";
import { queryKeys } from "@/lib/query-keys";
import { useHour12 } from "@/lib/use-time-format";
import { formatAddressList, type Address } from "../lib/addresses";
import { Autosaver, type AutosaveStatus, type Snapshot } from "../lib/autosave";
import { BodyChannel } from "../lib/body-channel";
import { dropFromDraftLists, refreshAfterDraftChange } from "../lib/cache";
import { asRules, matchFromRule, type FromRule } from "../lib/from-rules";
import { loadBodyEditor, loadedBodyEditor } from "../lib/editor-module";
import { signatureQuery } from "../lib/queries";
import { fileToBase64 } from "../lib/images";
import { AttachmentChips, type PendingUpload } from "./attachment-chips";
import { RecipientField, type RecipientFieldHandle } from "./recipient-field";

// The program's limit for one attached file, and its words for a larger one.
const attachmentLimitQuery = {
  queryKey: queryKeys.attachmentLimit,
  queryFn: () => api.Compose.MaxAttachmentBytes(),
  staleTime: Infinity,
};
const attachmentTooLarge = (limit: number) => `compose: attachment is larger than ${Math.round(limit / (1024 * 1024))} MB`;

const LazyBodyEditor = lazy(loadBodyEditor);

const highlightMs = 2500;
type Busy = "send" | "save" | "minimise" | "discard" | null;

export interface ComposerProps {
  draft: DraftRecord;
  // Removes the `compose` parameter.
  leave(): void;
}

function signatureOf(client: ReturnType<typeof useQueryClient>, accountId: string): Promise<string | null> {
  return client
    .fetchQuery(signatureQuery(accountId))
    .then((s) => (typeof s === "string" ? s : ""))
    .catch(() => null);
}

export function Composer({ draft, leave }: ComposerProps) {
  const client = useQueryClient();
  const hour12 = useHour12();
  const sidebar = useQuery(sidebarQuery).data;
  const marks = composeStore.get();
  const fresh = marks.fresh.has(draft.id);
  const imagesAllowed = marks.imagesAllowed.has(draft.id);

  const [account, setAccount] = useState(draft.account_id);
  const [to, setTo] = useState<Address[]>(draft.to ?? []);
  const [cc, setCc] = useState<Address[]>(draft.cc ?? []);
  const [bcc, setBcc] = useState<Address[]>(draft.bcc ?? []);
  const [subject, setSubject] = useState(draft.subject);
  const [showCc, setShowCc] = useState((draft.cc ?? []).length > 0);
  const [showBcc, setShowBcc] = useState((draft.bcc ?? []).length > 0);
  const [edited, setEdited] = useState(marks.edited.has(draft.id));
  const [busy, setBusy] = useState<Busy>(null);
  const [switching, setSwitching] = useState(false);
  const [attachBusy, setAttachBusy] = useState(0);
  const [sendError, setSendError] = useState<string | null>(null);
  const [switchError, setSwitchError] = useState<string | null>(null);
  const [attachError, setAttachError] = useState<string | null>(null);
  const [ruleNotice, setRuleNotice] = useState<{ email: string; pattern: string; previous: string } | null>(null);
  const [attachments, setAttachments] = useState<DraftAttachment[]>(draft.attachments ?? []);
  const [pending, setPending] = useState<PendingUpload[]>([]);
  const [highlight, setHighlight] = useState<string | null>(null);
  const [status, setStatus] = useState<AutosaveStatus>({ saving: false, savedAt: null, failed: false });
  const [dragging, setDragging] = useState(false);

  // The latest values, read by the saver and the actions without waiting
  // for a render.
  const latest = useRef({ to, cc, bcc, subject, account, edited, record: draft, busy: busy as Busy });
  latest.current.busy = busy;
  const toField = useRef<RecipientFieldHandle>(null);
  const ccField = useRef<RecipientFieldHandle>(null);
  const bccField = useRef<RecipientFieldHandle>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const rulesOn = useRef(fresh);
  const uploadCounter = useRef(0);
  const gone = useRef(false);
  const loadedText = useMemo(
    () => ({ to: formatAddressList(draft.to ?? []), cc: formatAddressList(draft.cc ?? []), bcc: formatAddressList(draft.bcc ?? []), subject: draft.subject }),
    [draft],
  );

  // The saver is made below; a swap that changed the body asks it to save.
  const swapped = useRef(() => {});
  // One body for the composer's life: saves refresh the cached record, and
  // that must not rebuild the editor.
  const [body] = useState(() => new BodyChannel(draft.html, () => swapped.current()));
  // The editor at once when its chunk has already run, else once it comes.
  // One choice for the composer's life: another component would rebuild
  // the editor.
  const [BodyEditor] = useState(() => loadedBodyEditor() ?? LazyBodyEditor);

  const read = useCallback(
    (): Snapshot => ({
      to: latest.current.to,
      cc: latest.current.cc,
      bcc: latest.current.bcc,
      subject: latest.current.subject,
      html: body.html(),
    }),
    [body],
  );

  const saver = useMemo(
    () =>
      new Autosaver(
        {
          read,
          save: async (s) => {
            const saved = asDraft(await api.Compose.SaveDraft({ id: draft.id, to: s.to, cc: s.cc, bcc: s.bcc, subject: s.subject, html: s.html }));
            if (saved) {
              latest.current.record = saved;
              client.setQueryData(queryKeys.draft(draft.id), saved);
            }
            return saved;
          },
          push: () => api.Compose.PushDraft(draft.id),
          onStatus: setStatus,
        },
        draft.unsaved
          ? { to: [], cc: [], bcc: [], subject: "\0", html: "" }
          : { to: draft.to ?? [], cc: draft.cc ?? [], bcc: draft.bcc ?? [], subject: draft.subject, html: draft.html },
        marks.edited.has(draft.id),
      ),
    // One saver for the composer's life: the dialog is rebuilt per draft.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  swapped.current = () => saver.changed();
  // Taken down without leaving (an error inside the dialog): what was
  // written is saved, and the draft stays marked edited, so opening it
  // again shows the last text.
  useEffect(
    () => () => {
      if (gone.current || !latest.current.edited) return;
      composeStore.markEdited(draft.id);
      void saver.flush().catch((failure) => console.error("Saving the draft failed", failure));
    },
    [draft.id, saver],
  );
  useEffect(() => {
    if (draft.unsaved) saver.changed();
    return () => saver.dispose();
  }, [draft.unsaved, saver]);

  // Closing the window saves what is typed.
  useEffect(() => registerFlush(() => (latest.current.edited ? saver.flush() : undefined)), [saver]);

  const markEdited = useCallback(() => {
    if (!latest.current.edited) {
      latest.current.edited = true;
      setEdited(true);
    }
  }, []);

  const fieldChanged = useCallback(
    (field: "to" | "cc" | "bcc" | "subject", text: string) => {
      if (text !== loadedText[field]) markEdited();
      saver.changed();
    },
    [loadedText, markEdited, saver],
  );

  // ---- from account ----
  const accounts = useMemo(() => (sidebar?.accounts ?? []).map((a) => a.account), [sidebar]);
  const switchAccount = useCallback(
    async (next: string, byUser: boolean): Promise<boolean> => {
      const before = latest.current.account;
      if (next === before) return true;
      setSwitchError(null);
      setSwitching(true);
      try {
        const [oldSig, newSig] = await Promise.all([signatureOf(client, before), signatureOf(client, next)]);
        const result = asDraft(await api.Compose.SetDraftAccount({ draft_id: draft.id, account_id: next }));
        const now = result?.account_id || next;
        latest.current.account = now;
        setAccount(now);
        if (oldSig !== null && newSig !== null) body.swapSignature(oldSig, newSig);
        if (byUser) markEdited();
        return true;
      } catch (failure) {
        setSwitchError(errorMessage(failure, "Couldn't switch accounts. Try again."));
        return false;
      } finally {
        setSwitching(false);
      }
    },
    [body, client, draft.id, markEdited],
  );

  const rulesQuery = useQuery({ ...fromRulesQuery, select: asRules, enabled: fresh });
  const rules: FromRule[] = useMemo(
    () => (rulesQuery.data ?? []).filter((r) => accounts.some((a) => a.id === r.account_id)),
    [accounts, rulesQuery.data],
  );
  const toText = formatAddressList(to);
  useEffect(() => {
    if (!rulesOn.current || rules.length === 0) return;
    const match = matchFromRule(to, rules);
    if (!match) return;
    rulesOn.current = false;
    const previous = latest.current.account;
    if (match.rule.account_id === previous) return;
    void switchAccount(match.rule.account_id, false).then((ok) => {
      const email = accounts.find((a) => a.id === match.rule.account_id)?.email ?? "";
      if (ok) setRuleNotice({ email, pattern: match.rule.pattern, previous });
    });
    // Only a change of the To text is a reason to look again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [toText, rules]);

  // ---- attachments ----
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
    [client, draft.id, markEdited],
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

  // ---- actions ----
  const commitFields = () => {
    toField.current?.commit();
    ccField.current?.commit();
    bccField.current?.commit();
    const active = document.activeElement;
    if (active instanceof HTMLElement && active.tagName === "INPUT") active.blur();
  };

  const finish = useCallback(() => {
    gone.current = true;
    saver.dispose();
    leave();
  }, [leave, saver]);

  const loaded = true;
  const idle = busy === null;
  const canSend = loaded && idle && to.length > 0;

  const send = async () => {
    if (latest.current.busy) return;
    commitFields();
    if (!loaded || latest.current.to.length === 0) {
      toField.current?.focus();
      return;
    }
    setSendError(null);
    setBusy("send");
    latest.current.busy = "send";
    const thread = composeStore.get().threads.get(draft.id);
    try {
      await saver.flush();
      if (thread) dropFromDraftLists(client, thread);
      await api.Compose.Send(draft.id);
      pushSendUndo({ draftId: draft.id, token: draft.id, name: "Send", message: "Message sent" });
      composeStore.markEdited(draft.id, false);
      composeStore.markNew(draft.id, false);
      finish();
    } catch (failure) {
      setSendError(errorMessage(failure, "Something went wrong. Try again."));
      setBusy(null);
    } finally {
      refreshAfterDraftChange(client, true);
    }
  };

  const saveAndClose = async () => {
    if (latest.current.busy || !latest.current.edited) return;
    commitFields();
    setBusy("save");
    latest.current.busy = "save";
    try {
      await saver.flush();
      await api.Compose.PushDraft(draft.id);
      void client.invalidateQueries({ queryKey: queryKeys.sidebar });
      composeStore.markNew(draft.id, false);
      finish();
    } catch (failure) {
      setSendError(errorMessage(failure, "Something went wrong. Try again."));
      setBusy(null);
    }
  };

  const minimise = async (): Promise<boolean> => {
    if (latest.current.busy || switching || attachBusy > 0) return false;
    commitFields();
    composeStore.markNew(draft.id, false);
    if (!latest.current.edited) {
      composeStore.minimise(latest.current.record);
      finish();
      return true;
    }
    setBusy("minimise");
    latest.current.busy = "minimise";
    try {
      const saved = (await saver.flush()) ?? latest.current.record;
      void api.Compose.PushDraft(draft.id).catch(() => undefined);
      void client.invalidateQueries({ queryKey: queryKeys.sidebar });
      composeStore.markEdited(draft.id);
      composeStore.minimise(saved);
      finish();
      return true;
    } catch (failure) {
      setSendError(errorMessage(failure, "Couldn't save the draft. Try again."));
      setBusy(null);
      return false;
    }
  };

  // Closing: the dialog goes at once; the save and push finish behind it.
  // A save that fails there keeps the typed text in a tab, marked edited,
  // so nothing typed is lost.
  const close = () => {
    if (latest.current.busy) return;
    commitFields();
    const record = latest.current.record;
    const wasEdited = latest.current.edited;
    const snapshot = read();
    finish();
    composeStore.markNew(draft.id, false);
    if (wasEdited) {
      saver
        .flush()
        .then(() => api.Compose.PushDraft(draft.id))
        .catch((failure) => {
          console.error("Saving the closed draft failed", failure);
          keepUnsaved(record, snapshot);
        })
        .finally(() => void client.invalidateQueries({ queryKey: queryKeys.sidebar }));
    } else if (!reachedServer(record)) {
      void api.Compose.Discard(draft.id)
        .then(() => client.removeQueries({ queryKey: queryKeys.draft(draft.id), exact: true }))
        .catch((failure) => console.error("Discard failed", failure));
    }
  };

  const flushingOutside = useRef(false);
  const clickOutside = () => {
    if (latest.current.busy || flushingOutside.current) return;
    if (!latest.current.edited) return close();
    commitFields();
    flushingOutside.current = true;
    saver
      .flush()
      .then(() => {
        void api.Compose.PushDraft(draft.id).catch(() => undefined);
        void client.invalidateQueries({ queryKey: queryKeys.sidebar });
        finish();
      })
      .catch((failure) => setSendError(errorMessage(failure, "Couldn't save the draft. Try again.")))
      .finally(() => {
        flushingOutside.current = false;
      });
  };

  const discard = () => {
    if (latest.current.busy) return;
    setBusy("discard");
    const thread = composeStore.get().threads.get(draft.id);
    finish();
    composeStore.forget(draft.id);
    if (thread) dropFromDraftLists(client, thread);
    api.Compose.Discard(draft.id)
      .catch((failure) => console.error("Discard failed", failure))
      .finally(() => {
        // The record goes too, or naming the draft again would open it.
        client.removeQueries({ queryKey: queryKeys.draft(draft.id), exact: true });
        refreshAfterDraftChange(client, false);
      });
  };

  // Another draft opening: this one goes to the tabs with what was written,
  // or goes as closing it would when nothing was.
  const stepAside = useRef<() => Promise<boolean>>(async () => false);
  stepAside.current = async () => {
    if (latest.current.busy || switching || attachBusy > 0) return false;
    if (latest.current.edited) return minimise();
    close();
    return true;
  };
  useEffect(() => registerStepAside(() => stepAside.current()), []);

  const onKeyDown = (e: ReactKeyboardEvent) => {
    const mod = e.ctrlKey || e.metaKey;
    if (!mod) return;
    const sendKey = (e.key === "Enter" && !e.shiftKey) || (e.shiftKey && e.code === "KeyD");
    const saveKey = !e.shiftKey && !e.altKey && e.code === "KeyS";
    if (!sendKey && !saveKey) return;
    e.preventDefault();
    e.stopPropagation();
    if (e.repeat || latest.current.busy) return;
    if (sendKey) void send();
    else void saveAndClose();
  };

  // Focus: the body when the draft has recipients, else To. Asked once;
  // the body takes it whenever its editor arrives.
  useEffect(() => {
    if ((draft.to ?? []).length > 0) body.focusStart();
  }, [body, draft.to]);

  const disabled = busy !== null;
  const footerStatus = status.failed
    ? "Couldn't save the draft. Retrying..."
    : status.saving
      ? "Saving..."
      : status.savedAt
        ? `Saved at ${formatClock(status.savedAt, hour12)}`
        : "";

  return (
    <D.Content
      ref={content}
      aria-describedby={undefined}
      onKeyDownCapture={onKeyDown}
      onEscapeKeyDown={(e) => {
        e.preventDefault();
        // Escape first closes the recipient suggestions.
        if (content.current?.querySelector('[role="listbox"]')) return;
        close();
      }}
      onInteractOutside={(e) => {
        e.preventDefault();
        // Menus and popovers of the composer live in portals outside it.
        const target = e.target as HTMLElement | null;
        if (target?.closest?.("[data-radix-popper-content-wrapper]")) return;
        clickOutside();
      }}
      onOpenAutoFocus={(e) => {
        if ((draft.to ?? []).length > 0) e.preventDefault();
        else {
          e.preventDefault();
          window.setTimeout(() => toField.current?.focus(), 0);
        }
      }}
      onPaste={(e) => {
        if ((e.target as HTMLElement).closest?.(".ProseMirror")) return;
        const files = [...e.clipboardData.files];
        if (files.length === 0) return;
        e.preventDefault();
        void attach(files);
      }}
      className="fixed top-1/2 left-1/2 z-50 flex h-[min(40rem,calc(100%-2rem))] w-[min(48rem,calc(100%-2rem))] -translate-x-1/2 -translate-y-1/2 flex-col overflow-hidden rounded-xl border bg-popover text-popover-foreground shadow-xl outline-none"
    >
      <div className="flex h-11 shrink-0 items-center gap-1 border-b pr-2 pl-4">
        <D.Title className="flex-1 text-sm font-semibold">New message</D.Title>
        <button
          type="button"
          aria-label="Minimize"
          title="Minimize"
          disabled={disabled || switching || attachBusy > 0}
          onClick={() => void minimise()}
          className="inline-flex size-7 items-center justify-center rounded-md text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50"
        >
          {busy === "minimise" ? <Spinner className="size-3.5" /> : <Minus className="size-4" />}
        </button>
        <button
          type="button"
          aria-label="Close"
          title="Close"
          disabled={disabled}
          onClick={close}
          className="inline-flex size-7 items-center justify-center rounded-md text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50"
        >
          <X className="size-4" />
        </button>
      </div>

      <div className="flex shrink-0 flex-col border-b">
        <div className="flex min-h-10 items-center gap-2 border-b px-3">
          <label htmlFor="composer-from" className="w-10 shrink-0 text-sm text-muted-foreground">
            From
          </label>
          <select
            id="composer-from"
            value={accounts.some((a) => a.id === account) ? account : ""}
            disabled={disabled || switching}
            onChange={(e) => {
              rulesOn.current = false;
              setRuleNotice(null);
              void switchAccount(e.target.value, true);
            }}
            className="h-7 min-w-0 rounded-md bg-transparent pr-6 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50"
          >
            {accounts.some((a) => a.id === account) ? null : (
              <option value="" disabled>
                Select an account
              </option>
            )}
            {accounts.map((a) => (
              <option key={a.id} value={a.id}>
                {a.email}
              </option>
            ))}
          </select>
          {switching ? <Spinner className="size-3.5" label="Switching account" /> : null}
          <span className="flex-1" />
          {switchError ? (
            <span role="alert" className="text-right text-xs text-destructive">
              {switchError}
            </span>
          ) : ruleNotice ? (
            <span role="status" className="flex items-center gap-2 text-xs text-muted-foreground">
              Switched to {ruleNotice.email} for {ruleNotice.pattern}.
              <button
                type="button"
                className="rounded px-1 font-medium text-foreground underline-offset-2 outline-none hover:underline focus-visible:ring-2 focus-visible:ring-ring"
                onClick={() => {
                  const previous = ruleNotice.previous;
                  setRuleNotice(null);
                  void switchAccount(previous, true);
                }}
              >
                Undo
              </button>
            </span>
          ) : null}
        </div>
        <RecipientField
          ref={toField}
          label="To"
          value={to}
          accountId={account}
          disabled={disabled}
          onChange={(next) => {
            latest.current.to = next;
            setTo(next);
            fieldChanged("to", formatAddressList(next));
          }}
          moveTargets={[
            { label: "Cc", move: (a) => moveTo("cc", a) },
            { label: "Bcc", move: (a) => moveTo("bcc", a) },
          ]}
          trailing={
            <span className="flex gap-0.5">
              <RowToggle label="Cc" on={showCc} disabled={disabled} onToggle={() => toggleRow("cc")} />
              <RowToggle label="Bcc" on={showBcc} disabled={disabled} onToggle={() => toggleRow("bcc")} />
            </span>
          }
        />
        {showCc ? (
          <RecipientField
            ref={ccField}
            label="Cc"
            value={cc}
            accountId={account}
            disabled={disabled}
            onChange={(next) => {
              latest.current.cc = next;
              setCc(next);
              fieldChanged("cc", formatAddressList(next));
            }}
            moveTargets={[
              { label: "To", move: (a) => moveTo("to", a) },
              { label: "Bcc", move: (a) => moveTo("bcc", a) },
            ]}
          />
        ) : null}
        {showBcc ? (
          <RecipientField
            ref={bccField}
            label="Bcc"
            value={bcc}
            accountId={account}
            disabled={disabled}
            onChange={(next) => {
              latest.current.bcc = next;
              setBcc(next);
              fieldChanged("bcc", formatAddressList(next));
            }}
            moveTargets={[
              { label: "To", move: (a) => moveTo("to", a) },
              { label: "Cc", move: (a) => moveTo("cc", a) },
            ]}
          />
        ) : null}
        <div className="flex min-h-10 items-center gap-2 px-3">
          <input
            id="composer-subject"
            aria-label="Subject"
            placeholder="Subject"
            value={subject}
            disabled={disabled}
            onChange={(e) => {
              latest.current.subject = e.target.value;
              setSubject(e.target.value);
              fieldChanged("subject", e.target.value);
            }}
            className="h-8 min-w-0 flex-1 bg-transparent text-sm outline-none placeholder:text-muted-foreground"
          />
        </div>
      </div>

      <div
        className="relative flex min-h-0 flex-1 flex-col"
        onDragOver={(e) => {
          if (!e.dataTransfer.types.includes("Files") || disabled) return;
          e.preventDefault();
          setDragging(true);
        }}
        onDragLeave={(e) => {
          if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setDragging(false);
        }}
        onDrop={(e) => {
          setDragging(false);
          if (e.defaultPrevented) return;
          const files = [...e.dataTransfer.files];
          if (files.length === 0) return;
          e.preventDefault();
          void attach(files);
        }}
      >
        <Suspense fallback={<div className="flex flex-1 items-center justify-center" />}>
          <BodyEditor
            channel={body}
            remoteImages={imagesAllowed}
            disabled={disabled}
            onChange={() => {
              markEdited();
              saver.changed();
            }}
            onFiles={(files) => void attach(files)}
          />
        </Suspense>
        {dragging && !disabled ? (
          <div className="pointer-events-none absolute inset-2 flex items-center justify-center rounded-lg border-2 border-dashed border-primary bg-background/80 text-sm font-medium">
            Drop files to attach
          </div>
        ) : null}
      </div>

      {attachError ? (
        <p role="alert" className="px-4 pb-1 text-xs text-destructive">
          {attachError}
        </p>
      ) : null}
      <AttachmentChips pending={pending} attachments={attachments} highlight={highlight} disabled={disabled} onRemove={removeAttachment} />
      {sendError ? (
        <p role="alert" className="px-4 pb-1 text-xs text-destructive">
          {sendError}
        </p>
      ) : null}

      <div className="flex h-14 shrink-0 items-center gap-2 border-t px-4">
        <Button variant="default" disabled={!canSend} onClick={() => void send()} title="Send (Ctrl+Enter)">
          {busy === "send" ? <Spinner className="size-3.5" /> : null}
          Send
          <kbd className="text-xs">Ctrl+↵</kbd>
        </Button>
        <Button disabled={!idle || !edited} onClick={() => void saveAndClose()} title="Save as Draft (Ctrl+S)">
          {busy === "save" ? <Spinner className="size-3.5" /> : null}
          Save as Draft
        </Button>
        <input
          ref={fileInput}
          type="file"
          multiple
          hidden
          onChange={(e) => {
            const files = [...(e.target.files ?? [])];
            e.target.value = "";
            void attach(files);
          }}
        />
        <Button variant="ghost" disabled={disabled} onClick={() => fileInput.current?.click()}>
          <Paperclip className="size-4" />
          Attach
        </Button>
        <span role="status" className={cn("flex-1 truncate text-xs", status.failed ? "text-destructive" : "text-muted-foreground")}>
          {footerStatus}
        </span>
        <Button variant="ghost" disabled={disabled} onClick={discard} className="text-destructive hover:text-destructive">
          {busy === "discard" ? <Spinner className="size-3.5" /> : null}
          Discard
        </Button>
      </div>
    </D.Content>
  );

  function moveTo(field: "to" | "cc" | "bcc", address: Address) {
    const list = latest.current[field];
    if (list.some((a) => a.email.toLowerCase() === address.email.toLowerCase())) return;
    const next = [...list, address];
    latest.current[field] = next;
    if (field === "to") setTo(next);
    if (field === "cc") {
      setCc(next);
      setShowCc(true);
    }
    if (field === "bcc") {
      setBcc(next);
      setShowBcc(true);
    }
    fieldChanged(field, formatAddressList(next));
  }

  function toggleRow(field: "cc" | "bcc") {
    const on = field === "cc" ? showCc : showBcc;
    if (on) {
      latest.current[field] = [];
      if (field === "cc") setCc([]);
      else setBcc([]);
      fieldChanged(field, "");
    }
    if (field === "cc") setShowCc(!on);
    else setShowBcc(!on);
    if (!on) window.setTimeout(() => (field === "cc" ? ccField : bccField).current?.focus(), 0);
  }
}

// A save that failed after the dialog closed: the text stays in a tab.
function keepUnsaved(record: DraftRecord, s: Snapshot) {
  composeStore.markEdited(record.id);
  composeStore.minimise({ ...record, to: s.to, cc: s.cc, bcc: s.bcc, subject: s.subject, html: s.html, unsaved: true });
}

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

function RowToggle({ label, on, disabled, onToggle }: { label: string; on: boolean; disabled: boolean; onToggle(): void }) {
  return (
    <button
      type="button"
      aria-pressed={on}
      disabled={disabled}
      onClick={onToggle}
      className="h-6 rounded px-1.5 text-xs text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring aria-pressed:text-foreground"
    >
      {label}
    </button>
  );
}
