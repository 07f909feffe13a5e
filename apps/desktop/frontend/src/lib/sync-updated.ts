// "sync:updated" refreshes the lists and counts, except while the composer is
// open: a refetch there would shift the lists under the user and re-render
// behind the editor. Events that arrive meanwhile are only noted, and closing
// the composer runs one refresh for all of them.
export class SyncUpdatedGate {
  private paused = false;
  private missed = false;

  constructor(
    private readonly refresh: () => void,
    private readonly log: (line: string) => void,
  ) {}

  setComposerOpen(open: boolean): void {
    const closing = this.paused && !open;
    this.paused = open;
    if (closing && this.missed) {
      this.missed = false;
      this.refresh();
    }
  }

  onEvent(): void {
    this.log(`sync:updated paused=${this.paused}`);
    if (this.paused) this.missed = true;
    else this.refresh();
  }
}
