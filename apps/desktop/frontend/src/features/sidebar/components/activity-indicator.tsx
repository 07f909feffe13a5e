import { ArrowLeft, RefreshCw } from "lucide-react";
import { Popover } from "radix-ui";
import { useId, useState } from "react";
import type { ActivitySnapshot } from "@/lib/activity";
import { api } from "@/lib/api";
import { copyText } from "@/lib/clipboard";
import { cn } from "@/lib/cn";
import { formatAge } from "@/lib/format";
import { useNow } from "@/lib/use-now";
import { useHour12 } from "@/lib/use-time-format";
import { errorDetailsText, friendlyError, indicatorState, tunnelFooter } from "../lib/activity-text";

const toneClass = { error: "text-red-400", active: "text-sidebar-foreground", muted: "text-sidebar-muted-foreground" };

export function ActivityIndicator({ snapshot }: { snapshot: ActivitySnapshot | undefined }) {
  // Ticks every 30 seconds, so "Synced at" and ages stay current.
  const now = new Date(useNow(30_000));
  const twelveHour = useHour12();
  const state = indicatorState(snapshot, twelveHour, now);
  const textId = useId();
  const [open, setOpen] = useState(false);
  const [view, setView] = useState<"main" | "details">("main");
  const onOpenChange = (next: boolean) => {
    setOpen(next);
    if (next) void api.Network.AckErrors().catch(() => undefined);
    else setView("main");
  };
  return (
    <Popover.Root open={open} onOpenChange={onOpenChange}>
      {/* The line is drawn over the button rather than inside it: the
          button's name stays "Sync activity" whatever the line says, and
          the line is read as its description. */}
      <div className={cn("relative flex h-8 min-w-0 flex-1 text-xs", toneClass[state.tone])}>
        <Popover.Trigger
          aria-label="Sync activity"
          aria-describedby={textId}
          data-tone={state.tone}
          className="flex h-8 w-full items-center rounded-md px-2 outline-none hover:bg-sidebar-hover focus-visible:ring-2 focus-visible:ring-sidebar-ring"
        >
          <RefreshCw
            aria-hidden
            className={cn(
              "size-3.5 shrink-0",
              state.running && "animate-pulse motion-reduce:animate-none",
              state.running && state.tone !== "error" && "text-sidebar-primary",
            )}
          />
        </Popover.Trigger>
        <span
          id={textId}
          aria-hidden
          data-testid="activity-text"
          className="pointer-events-none absolute inset-y-0 left-[1.875rem] right-2 truncate leading-8"
        >
          {state.text}
        </span>
      </div>
      <Popover.Portal>
        <Popover.Content
          side="right"
          align="end"
          sideOffset={10}
          collisionPadding={8}
          className="z-50 flex max-h-[min(32rem,var(--radix-popover-content-available-height))] w-80 flex-col overflow-hidden rounded-lg border bg-popover text-sm text-popover-foreground shadow-lg outline-none"
        >
          {view === "main" ? (
            <MainView snapshot={snapshot} now={now} onDetails={() => setView("details")} />
          ) : (
            <DetailsView snapshot={snapshot} now={now} onBack={() => setView("main")} />
          )}
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

function Heading({ children }: { children: string }) {
  return <h3 className="px-3 pb-1 pt-3 text-xs font-semibold uppercase tracking-wide text-muted-foreground">{children}</h3>;
}

function MainView({ snapshot, now, onDetails }: { snapshot: ActivitySnapshot | undefined; now: Date; onDetails: () => void }) {
  const operations = snapshot?.operations ?? [];
  const errors = snapshot?.errors ?? [];
  const tunnel = tunnelFooter(snapshot?.tunnel);
  return (
    <>
      <div className="min-h-0 overflow-y-auto pb-2">
        <section aria-label="Running">
          <Heading>Running</Heading>
          {operations.length === 0 ? (
            <p className="px-3 py-1 text-muted-foreground">No active operations.</p>
          ) : (
            <ul className="flex flex-col">
              {operations.map((op) => (
                <li key={op.id} className="px-3 py-1">
                  <div className="truncate">{op.label}</div>
                  {op.stage ? <div className="truncate text-xs text-muted-foreground">{op.stage}</div> : null}
                </li>
              ))}
            </ul>
          )}
        </section>
        <section aria-label="Recent errors">
          <Heading>Recent errors</Heading>
          {errors.length === 0 ? (
            <p className="px-3 py-1 text-muted-foreground">No recent errors.</p>
          ) : (
            <ul className="flex flex-col">
              {errors.map((error, i) => (
                <li key={`${error.at}-${i}`} className="px-3 py-1">
                  <div className="flex items-baseline gap-2">
                    <span className="min-w-0 flex-1 truncate text-destructive">{error.label}</span>
                    <span className="shrink-0 text-xs text-muted-foreground">{formatAge(error.at, now)}</span>
                  </div>
                  <div className="text-xs text-muted-foreground">{friendlyError(error.message)}</div>
                </li>
              ))}
            </ul>
          )}
        </section>
      </div>
      {tunnel || errors.length > 0 ? (
        <div className="flex shrink-0 items-center gap-2 border-t px-3 py-2 text-xs">
          <span data-testid="tunnel-footer" className={cn("min-w-0 flex-1 truncate", tunnel?.ok ? "text-muted-foreground" : "text-destructive")}>
            {tunnel?.text ?? ""}
          </span>
          {errors.length > 0 ? (
            <>
              <button type="button" className="shrink-0 rounded px-1.5 py-0.5 font-medium hover:bg-accent outline-none focus-visible:ring-2 focus-visible:ring-ring" onClick={onDetails}>
                Details
              </button>
              <button
                type="button"
                className="shrink-0 rounded px-1.5 py-0.5 font-medium hover:bg-accent outline-none focus-visible:ring-2 focus-visible:ring-ring"
                onClick={() => void api.Network.ClearErrors().catch((e) => console.error("Clear errors failed", e))}
              >
                Clear errors
              </button>
            </>
          ) : null}
        </div>
      ) : null}
    </>
  );
}

function DetailsView({ snapshot, now, onBack }: { snapshot: ActivitySnapshot | undefined; now: Date; onBack: () => void }) {
  const errors = snapshot?.errors ?? [];
  const [copied, setCopied] = useState(false);
  const copy = async () => setCopied(await copyText(errorDetailsText(errors)));
  return (
    <>
      <div className="flex shrink-0 items-center gap-2 border-b px-2 py-2">
        <button type="button" aria-label="Back" onClick={onBack} className="flex size-7 items-center justify-center rounded-md hover:bg-accent outline-none focus-visible:ring-2 focus-visible:ring-ring">
          <ArrowLeft className="size-4" aria-hidden />
        </button>
        <h3 className="min-w-0 flex-1 truncate font-semibold">Error details</h3>
        <button type="button" onClick={() => void copy()} className="rounded px-2 py-1 text-xs font-medium hover:bg-accent outline-none focus-visible:ring-2 focus-visible:ring-ring">
          {copied ? "Copied" : "Copy"}
        </button>
      </div>
      <ul className="flex min-h-0 flex-col gap-3 overflow-y-auto p-3">
        {errors.map((error, i) => (
          <li key={`${error.at}-${i}`} className="flex flex-col gap-1">
            <div className="text-xs font-medium">
              {error.label} · {formatAge(error.at, now)}
            </div>
            <pre className="max-h-40 overflow-auto whitespace-pre-wrap break-words rounded-md bg-muted p-2 font-mono text-[11px] leading-snug select-text">{error.message}</pre>
          </li>
        ))}
      </ul>
    </>
  );
}
