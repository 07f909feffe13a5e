// The moves (archive, delete, move) whose call to the program is still
// running, by thread, so the conversation's toolbar can show which one it
// is waiting for and hold the other actions meanwhile.
import { Listeners } from "@/lib/listeners";

export type MoveKind = "archive" | "trash" | "move";

export class RunningMoves {
  private current: ReadonlyMap<string, MoveKind> = new Map();
  private next = 1;
  // Which start each thread's entry belongs to: a later move on the same
  // thread owns the entry, and the earlier one's end leaves it alone.
  private readonly owners = new Map<string, number>();
  private readonly listeners = new Listeners();
  readonly subscribe = this.listeners.subscribe;

  get = (): ReadonlyMap<string, MoveKind> => this.current;

  // Answers the function that ends this move.
  start(threadId: string, kind: MoveKind): () => void {
    const id = this.next++;
    this.owners.set(threadId, id);
    this.set(threadId, kind);
    return () => {
      if (this.owners.get(threadId) !== id) return;
      this.owners.delete(threadId);
      this.set(threadId, undefined);
    };
  }

  private set(threadId: string, kind: MoveKind | undefined): void {
    const next = new Map(this.current);
    if (kind === undefined) next.delete(threadId);
    else next.set(threadId, kind);
    this.current = next;
    this.listeners.notify();
  }
}
