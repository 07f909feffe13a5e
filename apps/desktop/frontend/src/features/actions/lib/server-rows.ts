// What actions did to server-search rows: rows hidden while their action
// runs, rows gone from the server, read overrides, the local threads rows
// became and rows whose thread could not be taken local. The search list
// reads it; the engine writes it.
import { useSyncExternalStore } from "react";
import type { RemoteRow } from "@/lib/list-types";
import { Listeners } from "@/lib/listeners";

export interface ServerRowRef {
  accountId: string;
  providerThreadId: string;
  unread: boolean;
}

export interface ServerRowState {
  acted: ReadonlySet<string>;
  gone: ReadonlySet<string>;
  unread: ReadonlyMap<string, boolean>;
  taken: ReadonlyMap<string, string>;
  unavailable: ReadonlySet<string>;
}

const empty = (): ServerRowState => ({ acted: new Set(), gone: new Set(), unread: new Map(), taken: new Map(), unavailable: new Set() });

export class ServerRows {
  private state: ServerRowState = empty();
  private readonly refs = new Map<string, ServerRowRef>();
  private readonly listeners = new Listeners();
  readonly subscribe = this.listeners.subscribe;

  get = (): ServerRowState => this.state;

  // The search list tells which server rows it shows, so an action on a row
  // id alone can reach its thread on the server.
  remember(rowId: string, ref: ServerRowRef): void {
    this.refs.set(rowId, ref);
  }

  ref(rowId: string): ServerRowRef | undefined {
    return this.refs.get(rowId);
  }

  hide(rowId: string): void {
    this.update({ acted: new Set(this.state.acted).add(rowId) });
  }

  show(rowId: string): void {
    if (!this.state.acted.has(rowId)) return;
    const acted = new Set(this.state.acted);
    acted.delete(rowId);
    this.update({ acted });
  }

  markGone(rowId: string): void {
    const acted = new Set(this.state.acted);
    acted.delete(rowId);
    this.update({ acted, gone: new Set(this.state.gone).add(rowId) });
  }

  setUnread(rowId: string, unread: boolean | undefined): void {
    const map = new Map(this.state.unread);
    if (unread === undefined) map.delete(rowId);
    else map.set(rowId, unread);
    this.update({ unread: map });
  }

  bind(rowId: string, threadId: string): void {
    const unavailable = new Set(this.state.unavailable);
    unavailable.delete(rowId);
    this.update({ taken: new Map(this.state.taken).set(rowId, threadId), unavailable });
  }

  setUnavailable(rowId: string, on: boolean): void {
    if (this.state.unavailable.has(rowId) === on) return;
    const unavailable = new Set(this.state.unavailable);
    if (on) unavailable.add(rowId);
    else unavailable.delete(rowId);
    this.update({ unavailable });
  }

  // A new search starts clean.
  reset(): void {
    this.refs.clear();
    this.state = empty();
    this.emit();
  }


  private update(part: Partial<ServerRowState>): void {
    this.state = { ...this.state, ...part };
    this.emit();
  }

  private emit(): void {
    this.listeners.notify();
  }
}

export const serverRows = new ServerRows();

export function useServerRowState(): ServerRowState {
  return useSyncExternalStore(serverRows.subscribe, serverRows.get);
}

// The server rows the search on screen shows, and its way to open one, for
// the conversation pane: the rows live in the search's own state, which the
// pane cannot reach.
export interface ShownServerRowsState {
  rows: ReadonlyMap<string, RemoteRow>;
  open: (rowId: string) => void;
}

const noRows: ShownServerRowsState = { rows: new Map(), open: () => undefined };

export class ShownServerRows {
  private state = noRows;
  private readonly listeners = new Listeners();
  readonly subscribe = this.listeners.subscribe;

  get = (): ShownServerRowsState => this.state;

  // Returns the withdrawal, for when the search goes away.
  publish(rows: readonly RemoteRow[], open: (rowId: string) => void): () => void {
    const state = { rows: new Map(rows.map((r) => [r.id, r])), open };
    this.state = state;
    this.emit();
    return () => {
      if (this.state !== state) return;
      this.state = noRows;
      this.emit();
    };
  }


  private emit(): void {
    this.listeners.notify();
  }
}

export const shownServerRows = new ShownServerRows();

export function useShownServerRows(): ShownServerRowsState {
  return useSyncExternalStore(shownServerRows.subscribe, shownServerRows.get);
}
