// The one toast the page shows at a time. Showing another replaces it and
// restarts the timer; a toast tied to an undo entry also goes when that
// entry expires.
import { useSyncExternalStore } from "react";
import { realClock, type Clock } from "./clock";
import { Listeners } from "@/lib/listeners";

export interface Toast {
  id: number;
  message: string;
  undo?: () => void;
  // The undo entry whose button this is.
  entryId?: number;
}

export interface ToastOptions {
  durationMs: number;
  undo?: () => void;
  entryId?: number;
}

export class ToastStore {
  private current: Toast | null = null;
  private next = 1;
  private cancel: () => void = () => undefined;
  private readonly listeners = new Listeners();
  readonly subscribe = this.listeners.subscribe;

  constructor(private readonly clock: Clock = realClock) {}

  get = (): Toast | null => this.current;

  show(message: string, options: ToastOptions): number {
    this.cancel();
    const id = this.next++;
    this.current = { id, message, undo: options.undo, entryId: options.entryId };
    this.cancel = this.clock.after(Math.max(0, options.durationMs), () => this.hide(id));
    this.emit();
    return id;
  }

  hide(id: number): void {
    if (this.current?.id !== id) return;
    this.cancel();
    this.current = null;
    this.emit();
  }

  hideEntry(entryId: number): void {
    if (this.current?.entryId === entryId) this.hide(this.current.id);
  }


  private emit(): void {
    this.listeners.notify();
  }
}

export const toasts = new ToastStore();

// A notice for any screen: it replaces the toast shown now.
export function showToast(message: string, options: { durationMs: number; undo?: () => void }): void {
  toasts.show(message, options);
}

export function useToast(): Toast | null {
  return useSyncExternalStore(toasts.subscribe, toasts.get);
}
