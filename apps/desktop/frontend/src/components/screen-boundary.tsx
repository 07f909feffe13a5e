import { QueryClientContext, type QueryClient, type QueryKey } from "@tanstack/react-query";
import { CircleAlert } from "lucide-react";
import { Component, Fragment, type ContextType, type ErrorInfo, type ReactNode } from "react";
import { cn } from "@/lib/cn";
import { Dialog } from "./dialog";
import { logScreenError } from "./screen-error-log";
import { Button } from "./ui/button";

// What a screen shows in place of itself once it has failed: one short
// sentence and "Try again". It fills the screen's own area, so the rest of
// the window stays as it was.
// The sidebar is dark in both themes, so its fallback takes its colours.
export type FallbackTone = "page" | "sidebar";

export function ScreenFallback({
  text,
  onRetry,
  busy = false,
  tone = "page",
  className,
}: {
  text: string;
  onRetry: () => void;
  busy?: boolean;
  tone?: FallbackTone;
  className?: string;
}) {
  const sidebar = tone === "sidebar";
  return (
    <div
      role="alert"
      data-testid="screen-fallback"
      className={cn(
        "flex h-full min-h-0 w-full flex-col items-center justify-center gap-3 p-6 text-center",
        sidebar && "bg-sidebar text-sidebar-foreground",
        className,
      )}
    >
      <CircleAlert aria-hidden className={cn("size-5", sidebar ? "text-sidebar-muted-foreground" : "text-muted-foreground")} />
      <p className={cn("max-w-xs text-sm", sidebar ? "text-sidebar-muted-foreground" : "text-muted-foreground")}>{text}</p>
      <Button
        size="sm"
        disabled={busy}
        onClick={onRetry}
        className={cn(
          sidebar &&
            "border-sidebar-border bg-sidebar-hover text-sidebar-foreground hover:bg-sidebar-active hover:text-sidebar-accent-foreground focus-visible:ring-sidebar-ring",
        )}
      >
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
  // The cached results the screen reads. A screen most often falls over
  // data it was given, which stays in the cache: "Try again" reads these
  // afresh before it mounts the screen again.
  reread?: readonly QueryKey[];
  // The screen comes back by itself when this changes (another thread
  // opened, another tab chosen).
  resetKey?: unknown;
  // For a screen that is a dialog: the fallback shows in a dialog of that
  // title while the screen is open, and closing it ends the failure, so the
  // next opening mounts the screen afresh. Without this the fallback takes
  // the screen's place in the window.
  dialog?: { title: string; open: boolean; onClose: () => void };
  tone?: FallbackTone;
  className?: string;
  children?: ReactNode;
};

type State = {
  caught: boolean;
  error: unknown;
  retrying: boolean;
  generation: number;
  resetKey: unknown;
  open: boolean | undefined;
};

// A read that does not answer does not keep the screen down: it mounts
// again with whatever the cache holds by then.
const rereadDeadlineMs = 10_000;

// One screen's error boundary: an error thrown while the screen renders is
// logged once and replaced by the fallback; "Try again" mounts the screen
// afresh, so whatever state broke it is gone.
export class ScreenBoundary extends Component<ScreenBoundaryProps, State> {
  static contextType = QueryClientContext;
  declare context: ContextType<typeof QueryClientContext>;
  private mounted = false;

  state: State = {
    caught: false,
    error: undefined,
    retrying: false,
    generation: 0,
    resetKey: this.props.resetKey,
    open: this.props.dialog?.open,
  };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { caught: true, error };
  }

  static getDerivedStateFromProps(props: ScreenBoundaryProps, state: State): Partial<State> | null {
    const open = props.dialog?.open;
    if (Object.is(props.resetKey, state.resetKey) && open === state.open) return null;
    return state.caught
      ? { caught: false, error: undefined, retrying: false, generation: state.generation + 1, resetKey: props.resetKey, open }
      : { resetKey: props.resetKey, open };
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

  componentDidMount() {
    this.mounted = true;
  }

  componentWillUnmount() {
    this.mounted = false;
  }

  private remount = () => {
    if (!this.mounted) return;
    this.setState((s) => ({ caught: false, error: undefined, retrying: false, generation: s.generation + 1 }));
  };

  private retry = () => {
    const client: QueryClient | undefined = this.context;
    const keys = this.props.reread ?? [];
    if (!client || keys.length === 0) return this.remount();
    this.setState({ retrying: true });
    let timer: ReturnType<typeof setTimeout> | undefined;
    const deadline = new Promise((resolve) => {
      timer = setTimeout(resolve, rereadDeadlineMs);
    });
    const reads = Promise.all(keys.map((queryKey) => client.refetchQueries({ queryKey })));
    void Promise.race([reads, deadline])
      .catch(() => undefined)
      .finally(() => {
        clearTimeout(timer);
        this.remount();
      });
  };

  render() {
    if (this.state.caught) {
      const { dialog, fallback, tone, className } = this.props;
      const busy = this.state.retrying;
      if (!dialog) {
        return <ScreenFallback text={fallback} onRetry={this.retry} busy={busy} tone={tone} className={className} />;
      }
      if (!dialog.open) return null;
      return (
        <Dialog open onOpenChange={(open) => open || dialog.onClose()} title={dialog.title}>
          <ScreenFallback
            text={fallback}
            onRetry={this.retry}
            busy={busy}
            className={cn("h-auto px-0 pt-6 pb-2", className)}
          />
        </Dialog>
      );
    }
    return <Fragment key={this.state.generation}>{this.props.children}</Fragment>;
  }
}
