import { Loader2 } from "lucide-react";

export function PlaceholderRows() {
  return (
    <div role="status" aria-label="Loading conversations" className="flex flex-col">
      {Array.from({ length: 8 }, (_, i) => (
        <div key={i} className="flex flex-col gap-2 border-b px-4 py-3.5">
          <div className="h-3 w-2/5 animate-pulse rounded bg-muted" />
          <div className="h-3 w-3/4 animate-pulse rounded bg-muted" />
          <div className="h-3 w-full animate-pulse rounded bg-muted" />
        </div>
      ))}
    </div>
  );
}

export function ListMessage({ children }: { children: string }) {
  return <p className="px-4 py-10 text-center text-sm text-muted-foreground">{children}</p>;
}

export function LoadingMore() {
  return (
    <div role="status" aria-label="Loading more" className="flex justify-center py-4 text-muted-foreground">
      <Loader2 aria-hidden className="size-4 animate-spin" />
    </div>
  );
}
