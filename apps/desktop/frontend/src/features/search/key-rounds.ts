// Moving past the last result with the keyboard: one round of loading may
// bring nothing new to show (the rows it found sort below the floor, or a
// server page came back empty), so rounds go on until rows are added,
// nothing more can load, or the cap is reached.

export const maxKeyRounds = 50;

export interface RoundsView {
  rows: number;
  // A local page or a holder stream's page is being loaded.
  busy: boolean;
  // The local results or an idle stream hold the settled line.
  canLoad: boolean;
}

export class KeyRounds {
  private left = 0;
  private from = 0;

  start(rows: number): void {
    this.left = maxKeyRounds;
    this.from = rows;
  }

  // Asked each time the results change: run another round, wait for the
  // running one, or stop.
  next(view: RoundsView): "round" | "wait" | "stop" {
    if (this.left === 0) return "stop";
    if (view.rows > this.from || (!view.busy && !view.canLoad)) {
      this.left = 0;
      return "stop";
    }
    if (view.busy) return "wait";
    this.left--;
    return "round";
  }
}
