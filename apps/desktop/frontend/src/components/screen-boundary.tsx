import { CircleAlert } from "lucide-react";
import { Component, Fragment, type ErrorInfo, type ReactNode } from "react";
import { cn } from "@/lib/cn";
import { logScreenError } from "./screen-error-log";
import { Button } from "./ui/button";

// What a screen shows in place of itself once it has failed: one short
// sentence and "Try again". It fills the screen's own area, so the rest of
// the window stays as it was.
export function ScreenFallback({
  text,
  onRetry,
  className,
}: {
  text: string;
  onRetry: () => void;
  className?: string;
}) {
  return (
    <div
      role="alert"
      data-testid="screen-fallback"
      className={cn("flex h-full min-h-0 w-full flex-col items-center justify-center gap-3 p-6 text-center", className)}
    >
      <CircleAlert aria-hidden className="size-5 text-muted-foreground" />
      <p className="max-w-xs text-sm text-muted-foreground">{text}</p>
      <Button size="sm" onClick={onRetry}>
        Try again
      </Button>
    </div>
  );
}

export type ScreenBoundaryProps = {
  // Names the screen in the program's log.
  screen: string;
  // The sentence shown while the screen is down.
  fallback: string;
  // Runs once for each error caught, before the fallback shows; a screen
  // keeps what must not be lost here. What it throws is logged, not shown.
  onError?: (error: unknown) => void;
  // The screen comes back by itself when this changes (another thread
  // opened, another tab chosen).
  resetKey?: unknown;
  className?: string;
  children?: ReactNode;
};

type State = { caught: boolean; error: unknown; generation: number; resetKey: unknown };

// One screen's error boundary: an error thrown while the screen renders is
// logged once and replaced by the fallback; "Try again" mounts the screen
// afresh, so whatever state broke it is gone.
export class ScreenBoundary extends Component<ScreenBoundaryProps, State> {
  state: State = { caught: false, error: undefined, generation: 0, resetKey: this.props.resetKey };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { caught: true, error };
  }

  static getDerivedStateFromProps(props: ScreenBoundaryProps, state: State): Partial<State> | null {
    if (Object.is(props.resetKey, state.resetKey)) return null;
    return state.caught
      ? { caught: false, error: undefined, generation: state.generation + 1, resetKey: props.resetKey }
      : { resetKey: props.resetKey };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    logScreenError(this.props.screen, error, info.componentStack);
    if (!this.props.onError) return;
    try {
      this.props.onError(error);
    } catch (failure) {
      logScreenError(`${this.props.screen} error handler`, failure, null);
    }
  }

  private retry = () => {
    this.setState((s) => ({ caught: false, error: undefined, generation: s.generation + 1 }));
  };

  render() {
    if (this.state.caught) {
      return <ScreenFallback text={this.props.fallback} onRetry={this.retry} className={this.props.className} />;
    }
    return <Fragment key={this.state.generation}>{this.props.children}</Fragment>;
  }
}
