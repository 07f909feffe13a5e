// The one way content reaches the composer's body. The editor is created
// only once its element is in the page, which can be after the draft's
// account has already been switched by a rule (and its signature swapped),
// and it can be rebuilt while the draft stays open. So the body's text and
// every change made to it from outside the editor go through here: the
// editor starts from `html()` and then takes the queued changes in the
// order they were asked for; while no editor is attached, changes wait.

// What an attached editor offers; every call is made only while attached.
export interface BodyTarget {
  html(): string;
  focusStart(): void;
  // Answers whether the body changed.
  swapSignature(before: string, after: string): boolean;
}

type Change = { kind: "swap"; before: string; after: string } | { kind: "focus" };

export class BodyChannel {
  private target: BodyTarget | null = null;
  private queued: Change[] = [];
  private text: string;

  // `swapped` hears of each swap that changed the body, whenever it ran.
  constructor(
    html: string,
    private readonly swapped: () => void,
  ) {
    this.text = html;
  }

  // The body as it stands: the editor's, else the last one known.
  html(): string {
    return this.target ? this.target.html() : this.text;
  }

  attached(): boolean {
    return this.target !== null;
  }

  attach(target: BodyTarget) {
    this.target = target;
    const queued = this.queued;
    this.queued = [];
    for (const change of queued) this.run(change);
  }

  // The text stays, so an editor attached later starts where this one
  // ended.
  detach(target: BodyTarget) {
    if (this.target !== target) return;
    this.text = target.html();
    this.target = null;
  }

  swapSignature(before: string, after: string) {
    this.ask({ kind: "swap", before, after });
  }

  focusStart() {
    this.ask({ kind: "focus" });
  }

  private ask(change: Change) {
    if (this.target) this.run(change);
    else this.queued.push(change);
  }

  private run(change: Change) {
    const target = this.target!;
    if (change.kind === "focus") target.focusStart();
    else if (target.swapSignature(change.before, change.after)) this.swapped();
  }
}
