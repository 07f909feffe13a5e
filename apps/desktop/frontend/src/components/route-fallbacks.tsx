import { useRouter, type ErrorComponentProps } from "@tanstack/react-router";
import { errorMessage } from "@/lib/errors";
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
        // The loaders run again first: cleared before they end, the
        // boundary would only meet the same failed load again.
        void router.invalidate().finally(reset);
      }}
    />
  );
}

// The router's report of a caught error; its error component gets no stack.
export function logRouteError(error: unknown, info: { componentStack?: string | null }) {
  logScreenError("route", error, info.componentStack);
}

// A route's `onError`. A bound call fails with a bare string, and the router
// throws a failed load again each time it renders the route; only an
// object lets the log tell the same failure from a new one.
export function throwAsError(failure: unknown): never {
  if (failure instanceof Error) throw failure;
  throw new Error(errorMessage(failure, "loading failed"), { cause: failure });
}

// An address that names no route (an old link, a hand-typed fragment).
export function RouteNotFound() {
  return (
    <section aria-label="Not found" className="flex h-full flex-1 items-center justify-center bg-background p-8">
      <p className="text-sm text-muted-foreground">There's nothing here.</p>
    </section>
  );
}
