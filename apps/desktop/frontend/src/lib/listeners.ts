// The listeners of one small store kept outside React: `subscribe` is what
// useSyncExternalStore takes, and `notify` tells each of a change. A
// listener that unsubscribes while being told does not disturb the rest.
export class Listeners {
  private readonly set = new Set<() => void>();

  subscribe = (listener: () => void): (() => void) => {
    this.set.add(listener);
    return () => {
      this.set.delete(listener);
    };
  };

  notify(): void {
    for (const listener of [...this.set]) listener();
  }
}
