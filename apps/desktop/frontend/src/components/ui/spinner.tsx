import { LoaderCircle } from "lucide-react";
import { cn } from "@/lib/cn";

// A turning circle for work under way; decorative unless labelled.
export function Spinner({ className, label }: { className?: string; label?: string }) {
  return (
    <LoaderCircle
      className={cn("size-4 animate-spin motion-reduce:animate-none", className)}
      aria-hidden={label ? undefined : true}
      aria-label={label}
      role={label ? "status" : undefined}
    />
  );
}
