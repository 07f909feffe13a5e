// What actions did to server-search rows: rows hidden while their action
// runs, rows gone from the server, read overrides and the local threads rows
// became. The search list reads it; the engine writes it.
import { useSyncExternalStore } from "react";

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
}

export class ServerRows {
  private state: ServerRowState = { acted: new Set(), gone: new Set(), unread: new Map(), taken: new Map() };
  private readonly refs = new Map<string, ServerRowRef>();
  private readonly listeners = new Set<() => void>();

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
    this.update({ taken: new Map(this.state.taken).set(rowId, threadId) });
  }

  // A new search starts clean.
  reset(): void {
    this.refs.clear();
    this.state = { acted: new Set(), gone: new Set(), unread: new Map(), taken: new Map() };
    this.emit();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  private update(part: Partial<ServerRowState>): void {
    this.state = { ...this.state, ...part };
    this.emit();
  }

  private emit(): void {
    for (const listener of [...this.listeners]) listener();
  }
}

export const serverRows = new ServerRows();

export function useServerRowState(): ServerRowState {
  return useSyncExternalStore(serverRows.subscribe, serverRows.get);
}
