// The find bar above the messages.
import { ChevronDown, ChevronUp, X } from "lucide-react";
import type { RefObject } from "react";
import { isPressed } from "@/lib/shortcuts";
import { IconButton } from "./ui";

export function FindBar({
  input,
  text,
  onText,
  position,
  total,
  onStep,
  onClose,
}: {
  input: RefObject<HTMLInputElement | null>;
  text: string;
  onText: (text: string) => void;
  position: number;
  total: number;
  onStep: (dir: 1 | -1) => void;
  onClose: () => void;
}) {
  const none = text.trim() !== "" && total === 0;
  return (
    <div role="search" data-find-bar className="flex items-center gap-1 border-b bg-background px-4 py-1.5">
      <input
        ref={input}
        value={text}
        spellCheck={false}
        placeholder="Find in conversation"
        aria-label="Find in conversation"
        aria-invalid={none || undefined}
        onChange={(e) => onText(e.target.value)}
        onKeyDown={(e) => {
          if (e.nativeEvent.isComposing) return;
          const dir = isPressed("findBoxNext", e) ? 1 : isPressed("findBoxPrevious", e) ? -1 : 0;
          if (dir === 0) return;
          e.preventDefault();
          onStep(dir);
        }}
        className="h-7 min-w-0 flex-1 rounded-md border bg-background px-2 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring aria-invalid:border-destructive"
      />
      <span aria-live="polite" className="w-20 shrink-0 text-center text-xs tabular-nums text-muted-foreground">
        {total > 0 ? `${position} of ${total}` : none ? "No matches" : ""}
      </span>
      <IconButton label="Previous match" disabled={total === 0} onClick={() => onStep(-1)}>
        <ChevronUp />
      </IconButton>
      <IconButton label="Next match" disabled={total === 0} onClick={() => onStep(1)}>
        <ChevronDown />
      </IconButton>
      <IconButton label="Close find" tooltip="Close" onClick={onClose}>
        <X />
      </IconButton>
    </div>
  );
}
