// The window's bookkeeping of drafts outside the open composer: the
// minimised tabs (in order), the drafts marked edited (minimised with edits,
// or brought back by undoing a send), the drafts started as a new message
// (only those follow the from-account rules) and, for drafts opened from a
// thread, that thread; and the draft a composer has just opened on before
// the address names it. It lives as long as the window; a tiny store, so the
// starters, the dialog and the tabs share it without a provider.
import { useSyncExternalStore } from "react";
import { Listeners } from "@/lib/listeners";

export interface DraftAddress {
  name: string;
  email: string;
}

export interface DraftAttachment {
  id: string;
  filename: string;
  mime_type: string;
  size: number;
}

export interface DraftRecord {
  id: string;
  account_id: string;
  to: DraftAddress[] | null;
  cc: DraftAddress[] | null;
  bcc: DraftAddress[] | null;
  subject: string;
  html: string;
  text: string;
  provider_draft_id?: string;
  provider_message_id?: string;
  attachments: DraftAttachment[] | null;
  // Edits kept in the page after their save failed; the composer saves them
  // again as soon as it opens.
  unsaved?: boolean;
}

export interface ComposeState {
  minimised: DraftRecord[];
  edited: ReadonlySet<string>;
  fresh: ReadonlySet<string>;
  threads: ReadonlyMap<string, string>;
  // Drafts quoting a message whose remote images the user allowed.
  imagesAllowed: ReadonlySet<string>;
  // The draft the dialog shows until the `compose` parameter names it.
  opening: string | null;
}

export function reachedServer(draft: Pick<DraftRecord, "provider_draft_id" | "provider_message_id">): boolean {
  return Boolean(draft.provider_draft_id || draft.provider_message_id);
}

// A record from the program, checked enough that the composer can rely on
// its fields; anything without an id is not a draft.
export function asDraft(value: unknown): DraftRecord | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== "string" || v.id === "") return null;
  const text = (x: unknown) => (typeof x === "string" ? x : "");
  const addresses = (x: unknown): DraftAddress[] =>
    Array.isArray(x)
      ? x.flatMap((a) => (a && typeof a === "object" ? [{ name: text((a as DraftAddress).name), email: text((a as DraftAddress).email) }] : []))
      : [];
  const attachments = Array.isArray(v.attachments)
    ? v.attachments.flatMap((a) => {
        if (!a || typeof a !== "object") return [];
        const r = a as Record<string, unknown>;
        if (typeof r.id !== "string") return [];
        return [{ id: r.id, filename: text(r.filename), mime_type: text(r.mime_type), size: typeof r.size === "number" ? r.size : -1 }];
      })
    : [];
  return {
    id: v.id,
    account_id: text(v.account_id),
    to: addresses(v.to),
    cc: addresses(v.cc),
    bcc: addresses(v.bcc),
    subject: text(v.subject),
    html: text(v.html),
    text: text(v.text),
    provider_draft_id: text(v.provider_draft_id),
    provider_message_id: text(v.provider_message_id),
    attachments,
  };
}

const empty: ComposeState = {
  minimised: [],
  edited: new Set(),
  fresh: new Set(),
  threads: new Map(),
  imagesAllowed: new Set(),
  opening: null,
};

export class ComposeStore {
  private state: ComposeState = empty;
  private readonly listeners = new Listeners();
  readonly subscribe = this.listeners.subscribe;

  get = () => this.state;

  private set(next: Partial<ComposeState>) {
    this.state = { ...this.state, ...next };
    this.listeners.notify();
  }

  // A draft leaves the tabs when it opens, and goes to the end when it is
  // minimised again.
  minimise(draft: DraftRecord) {
    this.set({ minimised: [...this.state.minimised.filter((d) => d.id !== draft.id), draft] });
  }

  unminimise(draftId: string) {
    if (!this.state.minimised.some((d) => d.id === draftId)) return;
    this.set({ minimised: this.state.minimised.filter((d) => d.id !== draftId) });
  }

  // The dialog opens on the draft at once; the address follows after the
  // frame, since a change of it renders every screen that reads it.
  open(draftId: string | null) {
    if (this.state.opening !== draftId) this.set({ opening: draftId });
  }

  markEdited(draftId: string, edited = true) {
    if (this.state.edited.has(draftId) === edited) return;
    const next = new Set(this.state.edited);
    if (edited) next.add(draftId);
    else next.delete(draftId);
    this.set({ edited: next });
  }

  markNew(draftId: string, fresh = true) {
    if (this.state.fresh.has(draftId) === fresh) return;
    const next = new Set(this.state.fresh);
    if (fresh) next.add(draftId);
    else next.delete(draftId);
    this.set({ fresh: next });
  }

  allowImages(draftId: string) {
    if (this.state.imagesAllowed.has(draftId)) return;
    this.set({ imagesAllowed: new Set(this.state.imagesAllowed).add(draftId) });
  }

  rememberThread(draftId: string, threadId: string) {
    const next = new Map(this.state.threads);
    next.set(draftId, threadId);
    this.set({ threads: next });
  }

  // A draft discarded or sent elsewhere leaves every mark.
  forget(draftId: string) {
    const minimised = this.state.minimised.filter((d) => d.id !== draftId);
    const edited = new Set(this.state.edited);
    const fresh = new Set(this.state.fresh);
    const threads = new Map(this.state.threads);
    const imagesAllowed = new Set(this.state.imagesAllowed);
    edited.delete(draftId);
    fresh.delete(draftId);
    threads.delete(draftId);
    imagesAllowed.delete(draftId);
    this.set({ minimised, edited, fresh, threads, imagesAllowed });
  }

  // When an account is removed its drafts leave the tabs.
  forgetAccount(accountId: string) {
    for (const d of this.state.minimised.filter((m) => m.account_id === accountId)) this.forget(d.id);
  }
}

export const composeStore = new ComposeStore();

export function useComposeState(): ComposeState {
  return useSyncExternalStore(composeStore.subscribe, composeStore.get);
}
