// The command palette: every command that applies now, every folder and a
// search, with the move and snooze pages.
import { useQuery } from "@tanstack/react-query";
import { Dialog as D, VisuallyHidden } from "radix-ui";
import { useId, useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { CommandState } from "../lib/commands";
import { outboxQuery, snoozedQuery } from "@/lib/queries";
import { useUndoNames } from "@/features/actions";
import { useHour12 } from "@/lib/use-time-format";
import { moveEntries, rootEntries, snoozeEntries, type Entry, type EntryActions, type Page } from "../lib/entries";
import { rankEntries } from "../lib/filter";
import { EntryList, optionId } from "./entry-list";

const placeholders: Record<Page, string> = {
  root: "Type a command or folder...",
  move: "Move to folder...",
  snooze: "Snooze until...",
};

// The sidebar reads the same results, so they are usually cached already.
function useCounts() {
  const outbox = useQuery(outboxQuery).data;
  const snoozed = useQuery(snoozedQuery).data;
  return {
    outboxCount: Array.isArray(outbox) ? outbox.length : 0,
    snoozedCount: Array.isArray(snoozed) ? snoozed.length : 0,
  };
}

// Choosing an entry closes the palette first; the entry acts once the
// focus is back where it was, so an entry that moves the focus keeps it.
export function Palette({
  open,
  onClose,
  state,
  actions,
}: {
  open: boolean;
  onClose: () => void;
  state: () => CommandState;
  actions: EntryActions;
}) {
  const pending = useRef<(() => void) | undefined>(undefined);
  const close = (then?: () => void) => {
    pending.current = then;
    onClose();
  };
  const onClosed = () => {
    const then = pending.current;
    pending.current = undefined;
    if (then) setTimeout(then, 0);
  };
  return (
    <D.Root open={open} onOpenChange={(o) => o || close()}>
      {open ? <PaletteBody onClose={close} onClosed={onClosed} state={state} actions={actions} /> : null}
    </D.Root>
  );
}

function PaletteBody({
  onClose,
  onClosed,
  state,
  actions,
}: {
  onClose: (then?: () => void) => void;
  onClosed: () => void;
  state: () => CommandState;
  actions: EntryActions;
}) {
  const [page, setPage] = useState<Page>("root");
  const [text, setText] = useState("");
  const [active, setActive] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const listId = useId();
  const hour12 = useHour12();
  const names = useUndoNames();
  const counts = useCounts();
  // What is on screen is read once, as the palette opens.
  const [s] = useState(state);
  const [now] = useState(() => new Date());

  const entries = useMemo(() => {
    if (page === "move") return moveEntries(s, actions);
    if (page === "snooze") return snoozeEntries(s, actions, now, hour12);
    return rootEntries({ state: s, undoName: names.undo, redoName: names.redo, ...counts, text }, actions);
  }, [page, s, actions, now, hour12, names.undo, names.redo, counts, text]);
  const shown = useMemo(() => rankEntries(entries, text), [entries, text]);

  const choose = (e: Entry) => {
    if (e.page) {
      setPage(e.page);
      setText("");
      setActive(0);
      input.current?.focus();
      return;
    }
    onClose(e.act);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const n = shown.length;
    if (e.key === "Backspace" && page !== "root" && text === "") {
      setPage("root");
      setActive(0);
    } else if ((e.key === "ArrowDown" || e.key === "ArrowUp") && n > 0) {
      // Wraps around at either end.
      setActive((a) => (e.key === "ArrowDown" ? (a + 1) % n : (a - 1 + n) % n));
    } else if ((e.key === "Home" || e.key === "End") && e.ctrlKey && n > 0) {
      setActive(e.key === "Home" ? 0 : n - 1);
    } else if (e.key === "Enter" && !e.nativeEvent.isComposing) {
      const entry = shown[active];
      if (entry) choose(entry);
    } else {
      return;
    }
    e.preventDefault();
  };

  return (
    <D.Portal>
      <D.Overlay className="fixed inset-0 z-40 bg-black/40" />
      <D.Content
        className="fixed left-1/2 top-24 z-50 w-[36rem] max-w-[calc(100%-2rem)] -translate-x-1/2 overflow-hidden rounded-xl border bg-popover text-popover-foreground shadow-lg outline-none"
        onCloseAutoFocus={onClosed}
        onOpenAutoFocus={(e) => {
          e.preventDefault();
          input.current?.focus();
        }}
      >
        <VisuallyHidden.Root>
          <D.Title>Command Palette</D.Title>
          <D.Description>Search for a command to run</D.Description>
        </VisuallyHidden.Root>
        <input
          ref={input}
          role="combobox"
          aria-expanded
          aria-autocomplete="list"
          aria-controls={listId}
          aria-activedescendant={active >= 0 && active < shown.length ? optionId(listId, active) : undefined}
          aria-label={placeholders[page]}
          value={text}
          onChange={(e) => {
            setText(e.target.value);
            setActive(0);
          }}
          onKeyDown={onKeyDown}
          placeholder={placeholders[page]}
          autoComplete="off"
          spellCheck={false}
          className="h-12 w-full border-b bg-transparent px-4 text-sm outline-none placeholder:text-muted-foreground"
        />
        <EntryList id={listId} entries={shown} active={active} onActive={setActive} onChoose={choose} scrollRef={scroller} />
      </D.Content>
    </D.Portal>
  );
}
