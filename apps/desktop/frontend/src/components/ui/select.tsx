import type { SelectHTMLAttributes } from "react";
import { cn } from "@/lib/cn";

// A native selector in the page's look: keyboard, screen readers and the
// list's placement come from the platform.
export function Select({
  options,
  className,
  ...props
}: Omit<SelectHTMLAttributes<HTMLSelectElement>, "children"> & {
  options: readonly { value: string; label: string }[];
}) {
  return (
    <select
      className={cn(
        "h-8 rounded-md border border-input bg-background px-2 text-sm text-foreground outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50",
        className,
      )}
      {...props}
    >
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}
