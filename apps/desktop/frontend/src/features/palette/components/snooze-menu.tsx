// A thread's snooze menu: the ready-made times, "Custom..." and, for a
// snoozed thread, "Unsnooze". It opens at the button that asked for it.
import { DropdownMenu } from "radix-ui";
import { useState } from "react";
import type { SnoozeTarget } from "@/lib/overlays";
import { snoozeChoices } from "@/lib/snooze-choices";
import { useHour12 } from "@/lib/use-time-format";

const item =
  "flex h-8 cursor-default items-center gap-6 rounded-md px-2.5 text-sm outline-none select-none data-[highlighted]:bg-accent data-[disabled]:opacity-50";

export function SnoozeMenu({
  open,
  target,
  snoozed,
  anchor,
  onClose,
  onSnooze,
  onUnsnooze,
  onCustom,
}: {
  open: boolean;
  target: SnoozeTarget | undefined;
  snoozed: boolean;
  anchor: Element | null | undefined;
  onClose: () => void;
  onSnooze: (t: SnoozeTarget, wakeAt: Date) => void;
  onUnsnooze: (t: SnoozeTarget) => void;
  onCustom: (t: SnoozeTarget) => void;
}) {
  const hour12 = useHour12();
  const [now] = useState(() => new Date());
  if (!open || !target) return null;
  const r = anchor?.isConnected ? anchor.getBoundingClientRect() : null;
  const place = r
    ? { left: r.left, top: r.top, width: r.width, height: r.height }
    : { left: window.innerWidth / 2, top: 96, width: 1, height: 1 };
  // Chosen entries act once the menu has closed.
  const after = (fn: () => void) => () => {
    onClose();
    setTimeout(fn, 0);
  };
  return (
    // Not modal: the window behind stays readable to assistive technology,
    // and a click outside closes the menu all the same.
    <DropdownMenu.Root open modal={false} onOpenChange={(o) => o || onClose()}>
      <DropdownMenu.Trigger asChild>
        <span aria-hidden className="pointer-events-none fixed" style={place} />
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content
          align="start"
          sideOffset={4}
          aria-label="Snooze until"
          className="z-50 min-w-[15rem] rounded-lg border bg-popover p-1 text-popover-foreground shadow-md"
        >
          <DropdownMenu.Label className="px-2.5 py-1.5 text-xs font-medium text-muted-foreground">Snooze until</DropdownMenu.Label>
          {snoozeChoices(now, hour12).map((c) => (
            <DropdownMenu.Item key={c.id} className={item} onSelect={after(() => onSnooze(target, c.wakeAt))}>
              <span className="flex-1">{c.label}</span>
              <span className="text-xs text-muted-foreground">{c.target}</span>
            </DropdownMenu.Item>
          ))}
          <DropdownMenu.Separator className="my-1 h-px bg-border" />
          <DropdownMenu.Item className={item} onSelect={after(() => onCustom(target))}>
            Custom...
          </DropdownMenu.Item>
          {snoozed ? (
            <DropdownMenu.Item className={item} onSelect={after(() => onUnsnooze(target))}>
              Unsnooze
            </DropdownMenu.Item>
          ) : null}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
