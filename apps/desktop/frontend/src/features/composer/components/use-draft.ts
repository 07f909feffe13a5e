// The state of one open draft: its fields, the saver that keeps them on
// the program, the edited mark, and the From account with its rules.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { lazy, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api } from "@/lib/api";
import { asDraft, composeStore, type DraftRecord } from "../lib/compose-state";
import { errorMessage } from "@/lib/errors";
import { registerFlush } from "../lib/flush-drafts";
import { fromRulesQuery, sidebarQuery } from "@/lib/queries";
import { queryKeys } from "@/lib/query-keys";
import { formatAddressList, type Address } from "../lib/addresses";
import { Autosaver, type AutosaveStatus, type Snapshot } from "../lib/autosave";
import { BodyChannel } from "../lib/body-channel";
import { asRules, matchFromRule, type FromRule } from "../lib/from-rules";
import { loadBodyEditor, loadedBodyEditor } from "../lib/editor-module";
import { signatureQuery } from "../lib/queries";
import type { RecipientFieldHandle } from "./recipient-field";

const LazyBodyEditor = lazy(loadBodyEditor);

export type Busy = "send" | "save" | "minimise" | "discard" | null;
export type AddressField = "to" | "cc" | "bcc";

function signatureOf(client: ReturnType<typeof useQueryClient>, accountId: string): Promise<string | null> {
  return client
    .fetchQuery(signatureQuery(accountId))
    .then((s) => (typeof s === "string" ? s : ""))
    .catch(() => null);
}

export function useDraft(draft: DraftRecord) {
  const client = useQueryClient();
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
  const [switching, setSwitching] = useState(false);
  const [switchError, setSwitchError] = useState<string | null>(null);
  const [ruleNotice, setRuleNotice] = useState<{ email: string; pattern: string; previous: string } | null>(null);
  const [status, setStatus] = useState<AutosaveStatus>({ saving: false, savedAt: null, failed: false });

  // The latest values, read by the saver and the actions without waiting
  // for a render.
  const latest = useRef({ to, cc, bcc, subject, account, edited, record: draft, busy: null as Busy });
  const toField = useRef<RecipientFieldHandle>(null);
  const ccField = useRef<RecipientFieldHandle>(null);
  const bccField = useRef<RecipientFieldHandle>(null);
  const rulesOn = useRef(fresh);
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
  // again shows the last text. Declared before the effect that disposes
  // the saver, so on the way down it saves first.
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
    (field: AddressField | "subject", text: string) => {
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

  // The user picks an account: the rules stop choosing for them.
  const chooseAccount = (id: string) => {
    rulesOn.current = false;
    setRuleNotice(null);
    void switchAccount(id, true);
  };
  const undoRule = () => {
    if (!ruleNotice) return;
    const previous = ruleNotice.previous;
    setRuleNotice(null);
    void switchAccount(previous, true);
  };

  // ---- the fields ----
  const setAddresses = (field: AddressField, next: Address[]) => {
    latest.current[field] = next;
    if (field === "to") setTo(next);
    else if (field === "cc") setCc(next);
    else setBcc(next);
    fieldChanged(field, formatAddressList(next));
  };

  const changeSubject = (text: string) => {
    latest.current.subject = text;
    setSubject(text);
    fieldChanged("subject", text);
  };

  const moveTo = (field: AddressField, address: Address) => {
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
  };

  const toggleRow = (field: "cc" | "bcc") => {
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
  };

  // Every typed address becomes a chip, and no input keeps the focus.
  const commitFields = () => {
    toField.current?.commit();
    ccField.current?.commit();
    bccField.current?.commit();
    const active = document.activeElement;
    if (active instanceof HTMLElement && active.tagName === "INPUT") active.blur();
  };

  return {
    client,
    imagesAllowed,
    accounts,
    account,
    to,
    cc,
    bcc,
    subject,
    showCc,
    showBcc,
    edited,
    switching,
    switchError,
    ruleNotice,
    status,
    latest,
    gone,
    toField,
    ccField,
    bccField,
    body,
    BodyEditor,
    saver,
    read,
    markEdited,
    chooseAccount,
    undoRule,
    setAddresses,
    changeSubject,
    moveTo,
    toggleRow,
    commitFields,
  };
}

export type DraftState = ReturnType<typeof useDraft>;
