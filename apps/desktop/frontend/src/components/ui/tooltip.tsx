import { Tooltip as T } from "radix-ui";
import type { ReactElement, ReactNode } from "react";
import { cn } from "@/lib/cn";

// A tooltip over one focusable child. It carries the page's 300 ms delay
// itself, so a screen renders the same with or without the page's provider
// above it (tests mount screens alone).
export function Tooltip({
  content,
  side = "top",
  className,
  children,
}: {
  content: ReactNode;
  side?: "top" | "right" | "bottom" | "left";
  className?: string;
  children: ReactElement;
}) {
  return (
    <T.Provider delayDuration={300}>
      <T.Root>
      <T.Trigger asChild>{children}</T.Trigger>
      <T.Portal>
        <T.Content
          side={side}
          sideOffset={6}
          className={cn(
            "z-50 max-w-xs rounded-md bg-foreground px-2 py-1 text-xs text-background shadow-md select-none",
            className,
          )}
        >
          {content}
        </T.Content>
      </T.Portal>
      </T.Root>
    </T.Provider>
  );
}
