// The undo and redo stacks. An undo entry lives five seconds (the program
// keeps its side open for six), and a thread's entries go as soon as another
// action on that thread starts, since the program then commits the earlier
// one. Redo entries keep until the next fresh action.
import { realClock, type Clock } from "./clock";
import { Listeners } from "@/lib/listeners";

export type UndoAction =
  | { kind: "archive" | "trash"; threadId: string; accountId: string; viewedFolderId: string }
  | { kind: "move"; threadId: string; accountId: string; viewedFolderId: string; folderId: string }
  | { kind: "snooze"; threadId: string; accountId: string; viewedFolderId: string; wakeAt: string }
  | { kind: "unsnooze"; threadId: string; accountId: string; viewedFolderId: string }
  | { kind: "mark_unread"; threadId: string; accountId: string; viewedFolderId: string }
  | { kind: "send"; draftId: string };

// Where the user was when the action started: the list and its selection.
export interface Place {
  listKey: string;
  selected: string | undefined;
}

export interface UndoEntry {
  id: number;
  // "" while the action's call has not answered yet (see reserve).
  token: string;
  action: UndoAction;
  name: string;
  message?: string;
  place?: Place;
  editId?: number;
  // A server row's own undo: shows the row again.
  onUndone?: () => void;
  expiresAt: number;
}

export const undoWindowMs = 5000;

export type NewEntry = Omit<UndoEntry, "id" | "expiresAt">;

export function threadOf(action: UndoAction): string | undefined {
  return action.kind === "send" ? undefined : action.threadId;
}

export class UndoStacks {
  private next = 1;
  private undoList: UndoEntry[] = [];
  private redoList: UndoEntry[] = [];
  private readonly timers = new Map<number, () => void>();
  private readonly listeners = new Listeners();
  readonly subscribe = this.listeners.subscribe;
  private names: { undo?: string; redo?: string } = {};

  constructor(
    private readonly clock: Clock = realClock,
    private readonly onExpire: (entry: UndoEntry) => void = () => undefined,
  ) {}

  push(entry: NewEntry, fromRedo = false): UndoEntry {
    const full: UndoEntry = { ...entry, id: this.next++, expiresAt: this.clock.now() + undoWindowMs };
    this.undoList.push(full);
    if (!fromRedo) this.redoList = [];
    this.timers.set(
      full.id,
      this.clock.after(undoWindowMs, () => this.expire(full.id)),
    );
    this.emit();
    return full;
  }

  // An action's place on the stack, taken as it starts: an undo pressed
  // before the program has answered takes this entry, not an older one.
  // Its window starts once the token is filled in.
  reserve(entry: Omit<NewEntry, "token">, fromRedo = false): UndoEntry {
    const full: UndoEntry = { ...entry, token: "", id: this.next++, expiresAt: Number.POSITIVE_INFINITY };
    this.undoList.push(full);
    if (!fromRedo) this.redoList = [];
    this.emit();
    return full;
  }

  // The reserved entry's token has come: answers the entry as it stands on
  // the stack, or undefined when it has left meanwhile (undone, or dropped
  // by another action on its thread).
  fill(id: number, token: string): UndoEntry | undefined {
    const reserved = this.undoList.find((e) => e.id === id);
    if (!reserved) return undefined;
    const full: UndoEntry = { ...reserved, token, expiresAt: this.clock.now() + undoWindowMs };
    this.undoList = this.undoList.map((e) => (e === reserved ? full : e));
    this.timers.set(
      id,
      this.clock.after(undoWindowMs, () => this.expire(id)),
    );
    this.emit();
    return full;
  }

  // The reserved entry's action failed: nothing to undo.
  cancel(id: number): void {
    if (!this.undoList.some((e) => e.id === id)) return;
    this.undoList = this.undoList.filter((e) => e.id !== id);
    this.emit();
  }

  // The newest entry still inside its window, taken off the stack.
  popUndo(): UndoEntry | undefined {
    this.dropExpired();
    const entry = this.undoList.pop();
    if (entry) this.forget(entry.id);
    this.emit();
    return entry;
  }

  // The newest send of this draft, taken off the stack.
  takeSend(draftId: string): UndoEntry | undefined {
    this.dropExpired();
    for (let i = this.undoList.length - 1; i >= 0; i--) {
      const e = this.undoList[i]!;
      if (e.action.kind === "send" && e.action.draftId === draftId) {
        this.undoList.splice(i, 1);
        this.forget(e.id);
        this.emit();
        return e;
      }
    }
    return undefined;
  }

  pushRedo(entry: UndoEntry): void {
    this.redoList.push(entry);
    this.emit();
  }

  popRedo(): UndoEntry | undefined {
    const entry = this.redoList.pop();
    this.emit();
    return entry;
  }

  // Another action on the thread started: its undo no longer applies.
  dropThread(threadIds: readonly string[]): void {
    const hit = (e: UndoEntry) => {
      const t = threadOf(e.action);
      return t !== undefined && threadIds.includes(t);
    };
    for (const e of this.undoList.filter(hit)) this.forget(e.id);
    this.undoList = this.undoList.filter((e) => !hit(e));
    this.emit();
  }

  dropToken(token: string): void {
    for (const e of this.undoList.filter((x) => x.token === token)) this.forget(e.id);
    this.undoList = this.undoList.filter((e) => e.token !== token);
    this.redoList = this.redoList.filter((e) => e.token !== token);
    this.emit();
  }

  // A server row became a local thread: its entries follow it.
  retarget(from: string, to: string): void {
    const move = (e: UndoEntry): UndoEntry => {
      if (e.action.kind === "send" || e.action.threadId !== from) return e;
      const place = e.place && e.place.selected === from ? { ...e.place, selected: to } : e.place;
      return { ...e, action: { ...e.action, threadId: to }, place };
    };
    this.undoList = this.undoList.map(move);
    this.redoList = this.redoList.map(move);
    this.emit();
  }

  has(token: string): boolean {
    return this.undoList.some((e) => e.token === token) || this.redoList.some((e) => e.token === token);
  }

  undoEntries(): readonly UndoEntry[] {
    return this.undoList;
  }

  redoEntries(): readonly UndoEntry[] {
    return this.redoList;
  }

  // What the palette offers: the newest entry of each stack.
  getNames = (): { undo?: string; redo?: string } => this.names;


  private dropExpired(): void {
    const now = this.clock.now();
    for (const e of this.undoList.filter((x) => x.expiresAt <= now)) this.expire(e.id);
  }

  private expire(id: number): void {
    const entry = this.undoList.find((e) => e.id === id);
    this.forget(id);
    if (!entry) return;
    this.undoList = this.undoList.filter((e) => e.id !== id);
    this.onExpire(entry);
    this.emit();
  }

  private forget(id: number): void {
    this.timers.get(id)?.();
    this.timers.delete(id);
  }

  private emit(): void {
    const undo = this.undoList.at(-1)?.name;
    const redo = this.redoList.at(-1)?.name;
    if (undo !== this.names.undo || redo !== this.names.redo) this.names = { undo, redo };
    this.listeners.notify();
  }
}
