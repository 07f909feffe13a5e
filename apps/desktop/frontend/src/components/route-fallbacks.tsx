import { useRouter, type ErrorComponentProps } from "@tanstack/react-router";
import { ScreenFallback } from "./screen-boundary";
import { logScreenError } from "./screen-error-log";

// What the router shows for a route that failed to load or render, in the
// route's own area: the layout around it goes on working.
export function RouteErrorFallback({ reset }: ErrorComponentProps) {
  const router = useRouter();
  return (
    <ScreenFallback
      text="This view couldn't be shown."
      className="bg-background"
      onRetry={() => {
        // A render error needs the boundary cleared; a loader's error needs
        // the loader run again.
        reset();
        void router.invalidate();
      }}
    />
  );
}

// The router's report of a caught error; its error component gets no stack.
export function logRouteError(error: unknown, info: { componentStack?: string | null }) {
  logScreenError("route", error, info.componentStack);
}

// An address that names no route (an old link, a hand-typed fragment).
export function RouteNotFound() {
  return (
    <section aria-label="Not found" className="flex h-full flex-1 items-center justify-center bg-background p-8">
      <p className="text-sm text-muted-foreground">There's nothing here.</p>
    </section>
  );
}
