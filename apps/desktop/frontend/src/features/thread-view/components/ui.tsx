// Small controls of the conversation pane.
import { forwardRef, type ButtonHTMLAttributes, type ReactElement } from "react";
import { Spinner } from "@/components/ui/spinner";
import { Tooltip } from "@/components/ui/tooltip";
import { cn } from "@/lib/cn";

export { Spinner };

export function Tip({ label, children }: { label: string; children: ReactElement }) {
  return <Tooltip content={label}>{children}</Tooltip>;
}

type IconButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & { label: string; tooltip?: string; busy?: boolean };

// An icon button whose tooltip and accessible name are the same words.
export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton(
  { label, tooltip, busy, className, children, disabled, ...rest },
  ref,
) {
  return (
    <Tip label={tooltip ?? label}>
      <button
        ref={ref}
        type="button"
        aria-label={label}
        disabled={disabled}
        aria-busy={busy || undefined}
        className={cn(
          "inline-flex size-8 shrink-0 items-center justify-center rounded-md text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring disabled:pointer-events-none disabled:opacity-50 [&_svg]:size-4",
          className,
        )}
        {...rest}
      >
        {busy ? <Spinner /> : children}
      </button>
    </Tip>
  );
});

export function TextButton({
  className,
  variant = "outline",
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & { variant?: "outline" | "primary" | "ghost" | "destructive" }) {
  return (
    <button
      type="button"
      className={cn(
        "inline-flex h-7 items-center justify-center gap-1.5 rounded-md px-2.5 text-xs font-medium outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:pointer-events-none disabled:opacity-50 [&_svg]:size-3.5",
        variant === "outline" && "border bg-background hover:bg-accent",
        variant === "primary" && "bg-primary text-primary-foreground hover:bg-primary/90",
        variant === "ghost" && "hover:bg-accent",
        variant === "destructive" && "bg-destructive text-white hover:bg-destructive/90",
        className,
      )}
      {...rest}
    />
  );
}

export const menuContent =
  "z-50 min-w-44 rounded-md border bg-popover p-1 text-sm text-popover-foreground shadow-md outline-none";
export const menuItem =
  "flex cursor-default select-none items-center gap-2 rounded-sm px-2 py-1.5 outline-none data-[highlighted]:bg-accent data-[disabled]:opacity-50 [&_svg]:size-4";
