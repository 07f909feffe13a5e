// The page's side of every change to a thread: the row leaves or changes at
// once, the program is asked, an undo entry is kept, and the edit holds
// until the program's own answer is back in the cache.
import type { QueryClient, QueryKey } from "@tanstack/react-query";
import { errorMessage } from "@/lib/errors";
import { formatSnoozeTime, twelveHourClock } from "@/lib/format";
import { queryKeys } from "@/lib/query-keys";
import type { SidebarData } from "@/lib/types";
import {
  adjustSidebarCounts,
  folderRoles,
  markAllReadEdit,
  moveDestination,
  moveEdit,
  readEdit,
  draftGoneEdit,
  snoozeEdit,
  threadGoneEdit,
  unreadFolders,
  unsnoozeEdit,
  type Edit,
} from "./cache-edits";
import type { Clock } from "./clock";
import { editText } from "./log-format";
import { PendingEdits } from "./pending-edits";
import { selectionAfter, type PlaceRegistry } from "./place";
import { RunningMoves } from "./running-moves";
import type { ServerRows } from "./server-rows";
import { Settler, type SettleTiming } from "./settle";
import type { ToastStore } from "./toast-store";
import { UndoStacks, type Place, type UndoAction, type UndoEntry } from "./undo-stack";

export interface ThreadTarget {
  // A local thread id, or a server-search row id ("r_...").
  threadId: string;
  accountId: string;
  // The folder the list shows ("" for All Inboxes, Snoozed and searches
  // across folders).
  viewedFolderId: string;
}

export type ThreadAction =
  | { kind: "archive" }
  | { kind: "trash" }
  | { kind: "move"; folderId: string }
  | { kind: "snooze"; wakeAt: string }
  | { kind: "unsnooze" }
  | { kind: "mark_read" }
  | { kind: "mark_unread" };

export interface RemoteActionInput {
  account_id: string;
  provider_thread_id: string;
  action: string;
  viewed_folder_id: string;
  folder_id: string;
  wake_at: string;
}

export interface ActionCalls {
  archive(threadId: string, viewedFolderId: string): Promise<string>;
  trash(threadId: string, viewedFolderId: string): Promise<string>;
  move(input: { thread_id: string; folder_id: string }): Promise<string>;
  snooze(threadId: string, wakeAt: string): Promise<string>;
  unsnooze(threadId: string): Promise<string>;
  markRead(threadId: string): Promise<void>;
  markUnread(threadId: string): Promise<string>;
  markAllRead(input: { folder_id: string; all_inboxes: boolean }): Promise<void>;
  undo(token: string): Promise<boolean>;
  undoSend(token: string): Promise<{ undone: boolean; draft?: { id?: string } | null }>;
  takeLocal(input: { account_id: string; provider_thread_id: string }): Promise<{ thread_id: string }>;
  takeLocalAndAct(input: RemoteActionInput): Promise<string>;
  awaitAction(token: string): Promise<{ thread_id: string; undone: boolean }>;
  logMove(phase: string, kind: string, threadId: string): Promise<void>;
  discardDraftMessage(threadId: string, messageId: string): Promise<void>;
}

export interface EngineDeps {
  client: QueryClient;
  calls: ActionCalls;
  clock: Clock;
  places: PlaceRegistry;
  serverRows: ServerRows;
  toasts: ToastStore;
  log(line: string): void;
  // A send taken back: its draft opens in the composer again.
  openDraft(draft: { id?: string } | null | undefined): void;
  // When the lists are read again after a run of actions (settle.ts).
  settleTiming?: SettleTiming;
}

const noticeMs = 2000;
const remoteFailureMs = 4000;

const names: Record<UndoAction["kind"], string> = {
  archive: "Archive",
  trash: "Delete",
  move: "Move",
  snooze: "Snooze",
  unsnooze: "Unsnooze",
  mark_unread: "Mark Unread",
  send: "Send",
};

const failures: Record<ThreadAction["kind"], string> = {
  archive: "Move failed",
  trash: "Move failed",
  move: "Move failed",
  snooze: "Snooze failed",
  unsnooze: "Unsnooze failed",
  mark_read: "Read state change failed",
  mark_unread: "Read state change failed",
};

const isGone = (failure: unknown) => errorMessage(failure, "") === "remote_gone";
const isRemoval = (kind: ThreadAction["kind"]) => kind !== "mark_read" && kind !== "mark_unread";
const isMove = (kind: ThreadAction["kind"]) => kind === "archive" || kind === "trash" || kind === "move";

export class ActionEngine {
  readonly stacks: UndoStacks;
  readonly edits: PendingEdits;
  readonly moves = new RunningMoves();
  private readonly settler: Settler;
  // Tokens undone while their server-row action still ran.
  private readonly undoneTokens = new Set<string>();
  // Take-locals running, by row: opening a row and replying to it at once
  // share one call.
  private readonly takes = new Map<string, Promise<string>>();
  // The tokens still to come of reserved undo entries, by entry id, and the
  // entries undone before theirs came.
  private readonly tokens = new Map<number, Promise<string | undefined>>();
  private readonly undoneEarly = new Set<number>();

  constructor(private readonly deps: EngineDeps) {
    this.edits = new PendingEdits(deps.client, deps.log);
    this.settler = new Settler(deps.client, deps.clock, deps.settleTiming);
    this.stacks = new UndoStacks(deps.clock, (entry) => {
      deps.toasts.hideEntry(entry.id);
      if (entry.editId !== undefined) this.edits.forget(entry.editId);
    });
  }

  dispose(): void {
    this.settler.dispose();
    this.edits.dispose();
  }

  // ---- the actions ----

  async run(action: ThreadAction, target: ThreadTarget, redo = false): Promise<void> {
    if (target.threadId.startsWith("r_")) return this.runRemote(action, target, redo);
    const { client, calls } = this.deps;
    const threadId = target.threadId;
    const place = this.place();
    this.settler.touch();
    this.stacks.dropThread([threadId]);
    if (isRemoval(action.kind)) this.leaving([threadId]);

    const roles = folderRoles(client.getQueryData<SidebarData>(queryKeys.sidebar));
    let edit: Edit;
    let destination = "";
    if (isMove(action.kind)) {
      const kind = action.kind as "archive" | "trash" | "move";
      const d = moveDestination(kind, target.viewedFolderId, action.kind === "move" ? action.folderId : "", roles);
      destination = d.destination;
      edit = moveEdit({ threadId, viewedFolderId: target.viewedFolderId, ...d });
    } else if (action.kind === "snooze") edit = snoozeEdit(threadId, roles);
    else if (action.kind === "unsnooze") edit = unsnoozeEdit(threadId);
    else edit = readEdit(threadId, action.kind === "mark_unread");

    if (action.kind === "mark_read" || action.kind === "mark_unread") {
      this.adjustCounts(threadId, action.kind === "mark_unread", roles);
      this.deps.log(`mutate thread=${threadId} unread=${action.kind === "mark_unread"}`);
    }
    const editId = this.edits.begin(edit);
    if (isMove(action.kind)) {
      this.deps.log(`move-race: move ${action.kind} thread=${threadId} edit=${editText(editId)} viewed=${target.viewedFolderId}`);
    }

    // The undo entry holds its place from now: Ctrl+Z pressed before the
    // program has answered undoes this action once its token comes.
    const entry =
      action.kind === "mark_read"
        ? undefined
        : this.stacks.reserve(
            { action: this.undoAction(action, target), name: names[action.kind], message: this.message(action, destination), place, editId },
            redo,
          );
    let tokenCame: (token: string | undefined) => void = () => undefined;
    if (entry) this.tokens.set(entry.id, new Promise((resolve) => (tokenCame = resolve)));

    const endMove = isMove(action.kind) ? this.moves.start(threadId, action.kind as "archive" | "trash" | "move") : undefined;
    let token: string | undefined;
    let failure: unknown;
    let failed = false;
    // The row's change is painted first; the program is asked right after.
    await new Promise<void>((resolve) => (this.deps.clock.afterPaint ?? ((fn: () => void) => fn()))(resolve));
    if (isMove(action.kind)) void calls.logMove("started", action.kind, threadId).catch(() => undefined);
    try {
      token = await this.call(action, target, roles);
    } catch (err) {
      failed = true;
      failure = err;
      console.error(failures[action.kind], err);
    } finally {
      endMove?.();
    }
    if (isMove(action.kind)) {
      this.deps.log(`move-race: move settled thread=${threadId} edit=${editText(editId)} error=${failed}`);
      if (failed) void calls.logMove("failed", action.kind, threadId).catch(() => undefined);
    }
    if (action.kind === "mark_read" || action.kind === "mark_unread") {
      this.deps.log(`settled thread=${threadId} error=${failed ? errorMessage(failure, "failed") : "null"}`);
    }
    let undoneEarly = false;
    if (entry) {
      tokenCame(failed ? undefined : token);
      this.tokens.delete(entry.id);
      undoneEarly = this.undoneEarly.delete(entry.id);
      if (!failed && token && !undoneEarly) {
        if (this.stacks.fill(entry.id, token)) this.showEntryToast(entry.id);
      } else this.stacks.cancel(entry.id);
    }
    // Undone before the program answered: the undo reads the lists again
    // once the program has taken the action back, and a read now could only
    // show the row leaving for a moment.
    if (undoneEarly && !failed) return;
    await this.settle(editId, failed, [queryKeys.sidebar, queryKeys.threads, queryKeys.threadOf(threadId), queryKeys.snoozed]);
  }

  async markAllRead(target: { folderId: string } | { allInboxes: true }): Promise<void> {
    const editId = this.edits.begin(markAllReadEdit(target));
    let failed = false;
    try {
      await this.deps.calls.markAllRead(
        "allInboxes" in target ? { folder_id: "", all_inboxes: true } : { folder_id: target.folderId, all_inboxes: false },
      );
    } catch (err) {
      failed = true;
      console.error("Mark all read failed", err);
    }
    await this.settle(editId, failed, [queryKeys.sidebar, queryKeys.threads, queryKeys.thread, queryKeys.snoozed]);
  }

  // A draft message discarded. When it was the thread's only message the
  // thread leaves every list and the selection moves on, as after a move;
  // otherwise the message leaves the conversation, and with no other draft
  // left the thread leaves the Drafts lists. The edit holds until the lists
  // are read again, so a refetch that started earlier cannot bring it back.
  async discardDraft(p: { threadId: string; messageId: string; only: boolean; draftsLeft: boolean }): Promise<void> {
    const { client, calls } = this.deps;
    const roles = folderRoles(client.getQueryData<SidebarData>(queryKeys.sidebar));
    if (p.only) this.leaving([p.threadId]);
    const editId = this.edits.begin(
      p.only ? threadGoneEdit(p.threadId) : draftGoneEdit({ threadId: p.threadId, messageId: p.messageId, draftsLeft: p.draftsLeft, roles }),
    );
    let failed = false;
    try {
      await calls.discardDraftMessage(p.threadId, p.messageId);
    } catch (err) {
      failed = true;
      console.error("Discard draft failed", err);
      this.deps.log("Discard draft failed");
    }
    this.edits.forget(editId);
    await this.settle(editId, failed, [queryKeys.sidebar, queryKeys.threads, queryKeys.thread]);
  }

  // ---- undo and redo ----

  async undo(): Promise<void> {
    const entry = this.stacks.popUndo();
    if (!entry) return;
    this.settler.touch();
    this.deps.toasts.hideEntry(entry.id);
    if (entry.action.kind === "send") return this.undoSendEntry(entry);
    const threadId = entry.action.threadId;
    const coming = entry.token === "" ? this.tokens.get(entry.id) : undefined;
    if (coming) this.undoneEarly.add(entry.id);
    // The rows come back (and the selection with them) as the undo is asked
    // for; should the program refuse, they leave again.
    const edit = entry.editId !== undefined ? this.edits.restore(entry.editId) : undefined;
    const now = this.deps.places.get();
    if (now && entry.place && now.key === entry.place.listKey && entry.place.selected === threadId && now.selected() !== threadId) {
      this.deps.places.handover(now, threadId);
    }
    // An action that failed has nothing to take back: its row comes back
    // with the refetch it starts.
    const token = coming ? await coming : entry.token;
    if (!token) return;
    let done: boolean;
    try {
      done = await this.deps.calls.undo(token);
    } catch (err) {
      console.error("Undo failed", err);
      this.takeBack(threadId, edit);
      this.notice("Could not undo");
      return;
    }
    if (!done) {
      this.takeBack(threadId, edit);
      this.notice("Too late to undo");
      return;
    }
    if (token.startsWith("ra_")) this.undoneTokens.add(token);
    entry.onUndone?.();
    this.stacks.pushRedo({ ...entry, token });
    if (entry.message) this.notice(`${entry.name} undone`);
    this.refreshAll();
  }

  // An undo that did not happen: the action's edit holds again until the
  // lists have been read.
  private takeBack(threadId: string, edit: Edit | undefined): void {
    if (!edit) return;
    this.leaving([threadId]);
    const id = this.edits.begin(edit);
    this.edits.forget(id);
    void this.settle(id, false, [queryKeys.threads, queryKeys.snoozed]);
  }

  async redo(): Promise<void> {
    const entry = this.stacks.popRedo();
    if (!entry || entry.action.kind === "send") return;
    const a = entry.action;
    const target = { threadId: a.threadId, accountId: a.accountId, viewedFolderId: a.viewedFolderId };
    const action: ThreadAction =
      a.kind === "move"
        ? { kind: "move", folderId: a.folderId }
        : a.kind === "snooze"
          ? { kind: "snooze", wakeAt: a.wakeAt }
          : { kind: a.kind };
    await this.run(action, target, true);
  }

  pushSendUndo(p: { draftId: string; token: string; name: string; message?: string }): void {
    this.stacks.push({ token: p.token, action: { kind: "send", draftId: p.draftId }, name: p.name, message: p.message });
    this.showEntryToast();
  }

  async undoSend(draftId: string): Promise<void> {
    const entry = this.stacks.takeSend(draftId);
    if (!entry) return;
    this.deps.toasts.hideEntry(entry.id);
    await this.undoSendEntry(entry);
  }

  private async undoSendEntry(entry: UndoEntry): Promise<void> {
    let result: { undone: boolean; draft?: { id?: string } | null };
    try {
      result = await this.deps.calls.undoSend(entry.token);
    } catch (err) {
      console.error("Undo send failed", err);
      this.notice("Could not undo");
      return;
    }
    if (!result?.undone) {
      this.notice("Too late to undo, the message is sent");
      return;
    }
    this.refreshAll();
    this.deps.openDraft(result.draft);
    this.notice("Sending undone");
  }

  // ---- server-search rows ----

  private async runRemote(action: ThreadAction, target: ThreadTarget, redo: boolean): Promise<void> {
    const rows = this.deps.serverRows;
    const rowId = target.threadId;
    const ref = rows.ref(rowId);
    if (!ref) {
      console.error(failures[action.kind], "unknown server row");
      return;
    }
    const place = this.place();
    this.stacks.dropThread([rowId]);
    const read = action.kind === "mark_read" || action.kind === "mark_unread";
    const oldUnread = rows.get().unread.get(rowId) ?? ref.unread;
    const hadOverride = rows.get().unread.has(rowId);
    if (read) rows.setUnread(rowId, action.kind === "mark_unread");
    else {
      this.leaving([rowId]);
      rows.hide(rowId);
    }
    const restore = () => {
      if (read) rows.setUnread(rowId, hadOverride ? oldUnread : undefined);
      else rows.show(rowId);
    };

    const roles = folderRoles(this.deps.client.getQueryData<SidebarData>(queryKeys.sidebar));
    let token: string;
    try {
      token = await this.deps.calls.takeLocalAndAct({
        account_id: ref.accountId,
        provider_thread_id: ref.providerThreadId,
        action: action.kind,
        viewed_folder_id: target.viewedFolderId,
        folder_id: action.kind === "move" ? action.folderId : "",
        wake_at: action.kind === "snooze" ? action.wakeAt : "",
      });
    } catch (err) {
      console.error(failures[action.kind], err);
      this.remoteFailed(rowId, target.accountId, err, restore);
      return;
    }
    if (action.kind !== "mark_read") {
      const destination = isMove(action.kind)
        ? moveDestination(action.kind as "archive" | "trash" | "move", target.viewedFolderId, action.kind === "move" ? action.folderId : "", roles).destination
        : "";
      this.stacks.push(
        {
          token,
          action: this.undoAction(action, target),
          name: names[action.kind],
          message: this.message(action, destination),
          place,
          onUndone: restore,
        },
        redo,
      );
      this.showEntryToast();
    }
    try {
      const result = await this.deps.calls.awaitAction(token);
      rows.bind(rowId, result.thread_id);
      this.stacks.retarget(rowId, result.thread_id);
      for (const key of [queryKeys.sidebar, queryKeys.threads, queryKeys.threadOf(result.thread_id), queryKeys.snoozed]) {
        void this.deps.client.invalidateQueries({ queryKey: key });
      }
    } catch (err) {
      if (this.undoneTokens.delete(token)) return;
      this.stacks.dropToken(token);
      this.remoteFailed(rowId, target.accountId, err, restore);
    }
  }

  // Opening a server row: its thread is taken local first. A row gone from
  // the server leaves like a removed one; any other failure leaves the row
  // "unavailable" until it is opened again.
  async openServerRow(rowId: string): Promise<string | undefined> {
    const rows = this.deps.serverRows;
    rows.setUnavailable(rowId, false);
    try {
      return await this.take(rowId);
    } catch (err) {
      console.error("Failed to take the conversation local", err);
      if (isGone(err)) this.gone(rowId);
      else rows.setUnavailable(rowId, true);
      return undefined;
    }
  }

  // Replying to, forwarding or printing a server row: its thread is taken
  // local first, and a failure is told in a toast.
  async takeServerRow(rowId: string): Promise<string | undefined> {
    try {
      return await this.take(rowId);
    } catch (err) {
      console.error("Failed to take the conversation local", err);
      if (isGone(err)) this.gone(rowId);
      else this.remoteFailed(rowId, this.deps.serverRows.ref(rowId)?.accountId ?? "", err, () => undefined);
      return undefined;
    }
  }

  private take(rowId: string): Promise<string> {
    const rows = this.deps.serverRows;
    const taken = rows.get().taken.get(rowId);
    if (taken) return Promise.resolve(taken);
    const running = this.takes.get(rowId);
    if (running) return running;
    const ref = rows.ref(rowId);
    if (!ref) return Promise.reject(new Error("unknown server row"));
    const call = this.deps.calls
      .takeLocal({ account_id: ref.accountId, provider_thread_id: ref.providerThreadId })
      .then((r) => {
        const id: unknown = r?.thread_id;
        if (typeof id !== "string" || id === "" || id.startsWith("r_")) throw new Error("take local: no thread id");
        rows.bind(rowId, id);
        return id;
      })
      .finally(() => this.takes.delete(rowId));
    this.takes.set(rowId, call);
    return call;
  }

  private gone(rowId: string): void {
    this.leaving([rowId]);
    this.remoteFailed(rowId, "", "remote_gone", () => undefined);
  }

  private remoteFailed(rowId: string, accountId: string, failure: unknown, restore: () => void): void {
    if (isGone(failure)) {
      this.deps.serverRows.markGone(rowId);
      this.deps.toasts.show("This conversation is no longer on the server", { durationMs: remoteFailureMs });
      return;
    }
    restore();
    const sidebar = this.deps.client.getQueryData<SidebarData>(queryKeys.sidebar);
    const address = sidebar?.accounts.find((a) => a.account.id === accountId)?.account.email;
    this.deps.toasts.show(address ? `Couldn't reach ${address}` : "Couldn't reach the server", { durationMs: remoteFailureMs });
  }

  // ---- helpers ----

  private call(action: ThreadAction, target: ThreadTarget, roles: ReturnType<typeof folderRoles>): Promise<string | undefined> {
    const { calls } = this.deps;
    const id = target.threadId;
    // A Drafts folder is not where an archived or deleted draft's thread
    // came from as far as the program is concerned.
    const viewed = roles.roleOf(target.viewedFolderId) === "drafts" ? "" : target.viewedFolderId;
    switch (action.kind) {
      case "archive":
        return calls.archive(id, viewed);
      case "trash":
        return calls.trash(id, viewed);
      case "move":
        return calls.move({ thread_id: id, folder_id: action.folderId });
      case "snooze":
        return calls.snooze(id, action.wakeAt);
      case "unsnooze":
        return calls.unsnooze(id);
      case "mark_unread":
        return calls.markUnread(id);
      case "mark_read":
        return calls.markRead(id).then(() => undefined);
    }
  }

  private undoAction(action: ThreadAction, target: ThreadTarget): UndoAction {
    const base = { threadId: target.threadId, accountId: target.accountId, viewedFolderId: target.viewedFolderId };
    switch (action.kind) {
      case "move":
        return { kind: "move", ...base, folderId: action.folderId };
      case "snooze":
        return { kind: "snooze", ...base, wakeAt: action.wakeAt };
      case "mark_read":
        return { kind: "mark_unread", ...base };
      default:
        return { kind: action.kind, ...base };
    }
  }

  private message(action: ThreadAction, destination: string): string | undefined {
    switch (action.kind) {
      case "archive":
        return "Archived";
      case "trash":
        return "Moved to Trash";
      case "move": {
        const sidebar = this.deps.client.getQueryData<SidebarData>(queryKeys.sidebar);
        for (const a of sidebar?.accounts ?? []) {
          const f = (a.folders ?? []).find((x) => x.id === (destination || action.folderId));
          if (f) return `Moved to ${f.name}`;
        }
        return "Moved";
      }
      case "snooze": {
        const when = formatSnoozeTime(action.wakeAt, this.hour12());
        return when ? `Snoozed until ${when}` : "Snoozed";
      }
      case "unsnooze":
        return "Unsnoozed";
      default:
        return undefined;
    }
  }

  private hour12(): boolean {
    const { client } = this.deps;
    return twelveHourClock(client.getQueryData(queryKeys.timeFormat), client.getQueryData(queryKeys.hourCycle));
  }

  private place(): Place | undefined {
    const p = this.deps.places.get();
    return p ? { listKey: p.key, selected: p.selected() } : undefined;
  }

  // The open thread is leaving the list: open the next row, else the one
  // above, else none.
  private leaving(threadIds: string[]): void {
    const p = this.deps.places.get();
    if (!p) return;
    const next = selectionAfter(p.ids(), new Set(threadIds), p.selected());
    if (next !== undefined) this.deps.places.handover(p, next);
  }

  // The toast of the newest entry, or of entry `id` when no entry above it
  // has its token yet (their toasts come when theirs do).
  private showEntryToast(id?: number): void {
    const list = this.stacks.undoEntries();
    const at = id === undefined ? list.length - 1 : list.findIndex((e) => e.id === id);
    if (at < 0 || list.slice(at + 1).some((e) => e.token !== "")) return;
    const entry = list[at];
    if (!entry?.message) return;
    this.deps.toasts.show(entry.message, {
      durationMs: entry.expiresAt - this.deps.clock.now(),
      undo: () => void this.undo(),
      entryId: entry.id,
    });
  }

  private notice(message: string): void {
    this.deps.toasts.show(message, { durationMs: noticeMs });
  }

  private adjustCounts(threadId: string, unread: boolean, roles: ReturnType<typeof folderRoles>): void {
    const { client } = this.deps;
    const conversation = client.getQueryData(queryKeys.threadOf(threadId));
    const sidebar = client.getQueryData<SidebarData>(queryKeys.sidebar);
    if (!conversation || !sidebar) return;
    const before = unreadFolders(conversation, roles);
    const after = unreadFolders(readEdit(threadId, unread)(queryKeys.threadOf(threadId), conversation), roles);
    const next = adjustSidebarCounts(sidebar, before, after);
    if (next !== sidebar) client.setQueryData(queryKeys.sidebar, next);
  }

  // A failed call lets the row come back with the refetch; a successful one
  // holds the edit until the refetch has the program's answer.
  // The refetch is shared with the other actions of a quick run of them
  // (settle.ts).
  private settle(editId: number, failed: boolean, keys: QueryKey[]): Promise<void> {
    if (failed) {
      this.edits.release(editId);
      this.edits.forget(editId);
    }
    return this.settler.settle(
      keys,
      () => this.deps.log(`move-race: edit ${editText(editId)} settle failed=${failed}, refetch starts`),
      () => {
        if (!failed) this.edits.release(editId);
      },
    );
  }

  private refreshAll(): void {
    void this.settler.settle([queryKeys.sidebar, queryKeys.outbox, queryKeys.thread, queryKeys.threads, ["search"], queryKeys.snoozed]);
  }
}
