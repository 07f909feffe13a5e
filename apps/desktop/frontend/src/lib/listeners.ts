// The listeners of one small store kept outside React: `subscribe` is what
// useSyncExternalStore takes, and `notify` tells each of a change (with what
// changed, for listeners that take it). A listener that unsubscribes while
// being told does not disturb the rest.
export class Listeners<Args extends unknown[] = []> {
  private readonly set = new Set<(...args: Args) => void>();

  subscribe = (listener: (...args: Args) => void): (() => void) => {
    this.set.add(listener);
    return () => {
      this.set.delete(listener);
    };
  };

  notify(...args: Args): void {
    for (const listener of [...this.set]) listener(...args);
  }
}
