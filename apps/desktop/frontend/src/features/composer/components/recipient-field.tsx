// One recipient row of the composer: a chip per address, a text input that
// turns typed text into chips, and suggestions from the contact history.
import { Check, X } from "lucide-react";
import { DropdownMenu } from "radix-ui";
import {
  useEffect,
  useId,
  useImperativeHandle,
  useRef,
  useState,
  type KeyboardEvent,
  type ReactNode,
  type Ref,
} from "react";
import { Tooltip } from "@/components/ui/tooltip";
import { api } from "@/lib/api";
import { copyText } from "@/lib/clipboard";
import { cn } from "@/lib/cn";
import {
  distinctName,
  formatAddress,
  hasEmail,
  parseAddressPiece,
  sameEmail,
  splitAddressText,
  type Address,
} from "../lib/addresses";

export type { Address };

export interface RecipientFieldHandle {
  focus(): void;
  // Turns text being typed into a chip now (before a send, say).
  commit(): void;
}

export interface MoveTarget {
  label: string;
  // Called after the address has left this field.
  move(address: Address): void;
}

export interface RecipientFieldProps {
  label: string;
  value: Address[];
  onChange(next: Address[]): void;
  accountId?: string;
  disabled?: boolean;
  // The other recipient rows, for the chip menu's "Move to".
  moveTargets?: MoveTarget[];
  // Controls shown at the end of the row (the Cc and Bcc toggles).
  trailing?: ReactNode;
  ref?: Ref<RecipientFieldHandle>;
}

export const suggestDelayMs = 150;
export const suggestLimit = 8;
const doneCloseMs = 900;
const rowPx = 36;

function asAddresses(raw: unknown): Address[] {
  if (!Array.isArray(raw)) return [];
  const out: Address[] = [];
  for (const item of raw) {
    if (item === null || typeof item !== "object") continue;
    const { name, email } = item as { name?: unknown; email?: unknown };
    if (typeof email !== "string" || email === "") continue;
    out.push({ name: typeof name === "string" ? name : "", email });
  }
  return out.slice(0, suggestLimit);
}

// RFC 3339 in UTC without fractions of a second.
function nowUtc(): string {
  return new Date().toISOString().replace(/\.\d+Z$/, "Z");
}

export function RecipientField({
  label,
  value,
  onChange,
  accountId,
  disabled,
  moveTargets = [],
  trailing,
  ref,
}: RecipientFieldProps) {
  const inputId = useId();
  const listId = useId();
  const inputRef = useRef<HTMLInputElement>(null);
  const [text, setText] = useState("");
  const [focused, setFocused] = useState(false);
  const [suggestions, setSuggestions] = useState<Address[]>([]);
  const [open, setOpen] = useState(false);
  const [highlight, setHighlight] = useState(0);
  const request = useRef(0);
  const pointer = useRef<{ x: number; y: number } | null>(null);
  // The latest props for handlers that outlive a render (answers, blur).
  const latest = useRef({ value, onChange, text });
  latest.current = { value, onChange, text };

  // Appends each piece that parses and is not already here; the input is
  // left holding `rest`.
  const commitPieces = (pieces: string[], rest = "") => {
    const { value: current, onChange: change } = latest.current;
    const next = [...current];
    for (const piece of pieces) {
      const address = parseAddressPiece(piece);
      if (address && !hasEmail(next, address.email)) next.push(address);
    }
    if (next.length !== current.length) change(next);
    latest.current.value = next;
    latest.current.text = rest;
    setText(rest);
    return next;
  };
  const commitTyped = () => {
    if (latest.current.text.trim() !== "") commitPieces([latest.current.text]);
    else if (latest.current.text !== "") setText("");
  };

  const closeList = () => {
    request.current++;
    setOpen(false);
    setSuggestions([]);
  };

  useImperativeHandle(ref, () => ({ focus: () => inputRef.current?.focus(), commit: commitTyped }));

  // Suggestions follow the typed text after a pause; an answer to an older
  // request than the latest is dropped.
  useEffect(() => {
    const query = text.trim();
    if (!focused || !accountId || query === "" || disabled) {
      closeList();
      return;
    }
    const id = ++request.current;
    const timer = setTimeout(() => {
      api.Contacts.Suggest(accountId, text, suggestLimit).then(
        (raw) => {
          if (id !== request.current) return;
          const fresh = asAddresses(raw).filter((a) => !hasEmail(latest.current.value, a.email));
          setSuggestions(fresh);
          setHighlight(0);
          setOpen(fresh.length > 0);
        },
        () => {
          if (id !== request.current) return;
          setSuggestions([]);
          setOpen(false);
        },
      );
    }, suggestDelayMs);
    return () => clearTimeout(timer);
  }, [text, focused, accountId, disabled]);

  // The composer closes on Escape; with the list open, Escape closes only
  // the list. The dialog listens on the document in the capture phase, so
  // the list has to hear the key first, on the window.
  useEffect(() => {
    if (!open) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape" || e.target !== inputRef.current) return;
      e.preventDefault();
      e.stopPropagation();
      closeList();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [open]);

  const take = (address: Address) => {
    const { value: current, onChange: change } = latest.current;
    if (!hasEmail(current, address.email)) change([...current, address]);
    latest.current.text = "";
    setText("");
    closeList();
    inputRef.current?.focus();
  };

  const forget = (address: Address) => {
    setSuggestions((list) => {
      const next = list.filter((a) => !sameEmail(a.email, address.email));
      if (next.length === 0) setOpen(false);
      setHighlight((h) => Math.min(h, Math.max(0, next.length - 1)));
      return next;
    });
    if (accountId) api.Contacts.Hide(accountId, address.email).catch(() => {});
  };

  const remove = (address: Address) => {
    const { value: current, onChange: change } = latest.current;
    change(current.filter((a) => !sameEmail(a.email, address.email)));
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (open && suggestions.length > 0) {
      const n = suggestions.length;
      const mod = e.ctrlKey || e.metaKey;
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        setHighlight((h) => (h + (e.key === "ArrowDown" ? 1 : n - 1)) % n);
        return;
      }
      if ((e.key === "Enter" || e.key === "Tab") && !mod && !e.altKey) {
        e.preventDefault();
        take(suggestions[highlight] ?? suggestions[0]!);
        return;
      }
      if (mod && (e.key === "Backspace" || e.key === "Delete")) {
        e.preventDefault();
        forget(suggestions[highlight] ?? suggestions[0]!);
        return;
      }
    }
    if (e.key === "Enter" && !e.ctrlKey && !e.metaKey && !e.shiftKey && text.trim() !== "") {
      e.preventDefault();
      commitPieces([text]);
      return;
    }
    if (e.key === "Backspace" && !e.metaKey && !e.ctrlKey && text === "" && value.length > 0) {
      e.preventDefault();
      remove(value[value.length - 1]!);
    }
  };

  const onInput = (typed: string) => {
    const pieces = splitAddressText(typed);
    if (pieces.length > 1) {
      const rest = pieces.pop() ?? "";
      commitPieces(pieces, rest.trimStart());
    } else {
      latest.current.text = typed;
      setText(typed);
    }
  };

  const editAddress = (address: Address) => {
    const { value: current, text: typed } = latest.current;
    let next = current;
    const pending = parseAddressPiece(typed);
    if (pending && !hasEmail(next, pending.email)) next = [...next, pending];
    next = next.filter((a) => !sameEmail(a.email, address.email));
    latest.current.onChange(next);
    latest.current.value = next;
    const shown = formatAddress(address);
    latest.current.text = shown;
    setText(shown);
    requestAnimationFrame(() => inputRef.current?.focus());
  };

  const activeId = open && suggestions.length > 0 ? `${listId}-${highlight}` : undefined;

  return (
    <div className="flex min-h-10 items-start gap-2 border-b px-3 py-1">
      <label htmlFor={inputId} className="w-10 shrink-0 pt-1.5 text-sm text-muted-foreground">
        {label}
      </label>
      <div className="relative flex min-w-0 flex-1 flex-wrap items-center gap-1">
        {value.map((address) => (
          <Chip
            key={address.email.toLowerCase()}
            address={address}
            accountId={accountId}
            disabled={disabled}
            moveTargets={moveTargets}
            onRemove={() => remove(address)}
            onEdit={() => editAddress(address)}
            onMove={(target) => {
              remove(address);
              target.move(address);
            }}
          />
        ))}
        <input
          ref={inputRef}
          id={inputId}
          role="combobox"
          aria-expanded={open}
          aria-controls={listId}
          aria-autocomplete="list"
          aria-activedescendant={activeId}
          autoComplete="off"
          spellCheck={false}
          disabled={disabled}
          value={text}
          onChange={(e) => onInput(e.target.value)}
          onKeyDown={onKeyDown}
          onFocus={() => setFocused(true)}
          onBlur={() => {
            setFocused(false);
            commitTyped();
          }}
          className="h-7 min-w-32 flex-1 bg-transparent text-sm outline-none disabled:opacity-50"
        />
        {open && suggestions.length > 0 ? (
          <div
            className="absolute top-full left-0 z-50 mt-1 w-80 max-w-full rounded-md border bg-popover p-1 text-popover-foreground shadow-md"
            // Keeps the focus in the input, so a click does not first turn
            // the typed text into a chip.
            onMouseDown={(e) => e.preventDefault()}
          >
            <ul id={listId} role="listbox" aria-label={`${label} suggestions`}>
              {suggestions.map((s, i) => (
                <li
                  key={s.email.toLowerCase()}
                  id={`${listId}-${i}`}
                  role="option"
                  aria-selected={i === highlight}
                  style={{ height: rowPx }}
                  className={cn(
                    "flex cursor-default flex-col justify-center rounded-sm pr-9 pl-2 text-sm",
                    i === highlight && "bg-accent text-accent-foreground",
                  )}
                  onMouseMove={(e) => {
                    const last = pointer.current;
                    pointer.current = { x: e.screenX, y: e.screenY };
                    if (last && (last.x !== e.screenX || last.y !== e.screenY)) setHighlight(i);
                  }}
                  onClick={() => take(s)}
                >
                  <span className="truncate leading-4">{distinctName(s) || s.email}</span>
                  {distinctName(s) ? (
                    <span
                      className={cn("truncate text-xs leading-4", i === highlight ? "text-accent-foreground" : "text-muted-foreground")}
                    >
                      {s.email}
                    </span>
                  ) : null}
                </li>
              ))}
            </ul>
            {/* Outside the listbox, which may hold only options; each button
                sits over its row. */}
            {suggestions.map((s, i) => (
              <button
                key={s.email.toLowerCase()}
                type="button"
                tabIndex={-1}
                aria-label={`Remove ${s.email} from suggestions`}
                onClick={() => forget(s)}
                style={{ top: 4 + i * rowPx + (rowPx - 28) / 2 }}
                className={cn(
                  "absolute right-2 inline-flex size-7 items-center justify-center rounded text-muted-foreground hover:bg-background hover:text-foreground",
                  i === highlight ? "opacity-100" : "pointer-events-none opacity-0",
                )}
              >
                <X className="size-3.5" aria-hidden />
              </button>
            ))}
          </div>
        ) : null}
      </div>
      {trailing}
    </div>
  );
}

const menuItem =
  "flex h-8 cursor-default items-center gap-2 rounded-sm px-2 text-sm outline-none select-none data-[highlighted]:bg-accent data-[highlighted]:text-accent-foreground";

function Chip({
  address,
  accountId,
  disabled,
  moveTargets,
  onRemove,
  onEdit,
  onMove,
}: {
  address: Address;
  accountId?: string;
  disabled?: boolean;
  moveTargets: MoveTarget[];
  onRemove(): void;
  onEdit(): void;
  onMove(target: MoveTarget): void;
}) {
  const [open, setOpen] = useState(false);
  const [done, setDone] = useState<{ item: string; word: "Copied" | "Saved" } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const editing = useRef(false);
  useEffect(() => () => clearTimeout(timer.current), []);
  const name = distinctName(address);
  const formatted = formatAddress(address);

  const finish = (item: string, word: "Copied" | "Saved") => {
    setDone({ item, word });
    clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      setOpen(false);
      setDone(null);
    }, doneCloseMs);
  };
  const item = (id: string, labelText: string, act: () => void, keep = false) => (
    <DropdownMenu.Item
      className={menuItem}
      onSelect={(e) => {
        if (keep) e.preventDefault();
        act();
      }}
    >
      {done?.item === id ? (
        <>
          <Check className="size-4 text-positive" aria-hidden /> {done.word}
        </>
      ) : (
        labelText
      )}
    </DropdownMenu.Item>
  );

  return (
    <span className="inline-flex h-7 max-w-full items-center rounded-full bg-muted text-sm">
      <DropdownMenu.Root
        open={open}
        onOpenChange={(o) => {
          setOpen(o);
          if (!o) setDone(null);
        }}
      >
        <Tooltip content={formatted}>
          <DropdownMenu.Trigger asChild disabled={disabled}>
            <button
              type="button"
              className="max-w-56 truncate rounded-full py-0.5 pr-1 pl-2.5 outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50"
            >
              {name || address.email}
            </button>
          </DropdownMenu.Trigger>
        </Tooltip>
        <DropdownMenu.Portal>
          <DropdownMenu.Content
            align="start"
            sideOffset={4}
            className="z-50 min-w-56 rounded-md border bg-popover p-1 text-popover-foreground shadow-md"
            onCloseAutoFocus={(e) => {
              if (editing.current) e.preventDefault();
              editing.current = false;
            }}
          >
            <div className="flex items-center gap-2 px-2 py-1.5">
              <span
                aria-hidden
                className="flex size-8 shrink-0 items-center justify-center rounded-full bg-primary text-sm font-semibold text-primary-foreground"
              >
                {(name || address.email).slice(0, 1).toUpperCase()}
              </span>
              <span className="flex min-w-0 flex-col">
                {name ? <span className="truncate text-sm font-medium">{name}</span> : null}
                <span className="truncate text-xs text-muted-foreground">{address.email}</span>
              </span>
            </div>
            <DropdownMenu.Separator className="my-1 h-px bg-border" />
            {item(
              "copy",
              "Copy email",
              () => void copyText(address.email).then((ok) => (ok ? finish("copy", "Copied") : setOpen(false))),
              true,
            )}
            {name
              ? item(
                  "copyFull",
                  "Copy name and email",
                  () => void copyText(formatted).then((ok) => (ok ? finish("copyFull", "Copied") : setOpen(false))),
                  true,
                )
              : null}
            {item("edit", "Edit address", () => {
              editing.current = true;
              onEdit();
            })}
            {moveTargets.map((target) => (
              <DropdownMenu.Item key={target.label} className={menuItem} onSelect={() => onMove(target)}>
                Move to {target.label}
              </DropdownMenu.Item>
            ))}
            {accountId
              ? item(
                  "save",
                  "Save to contact history",
                  () => {
                    const settle = () => finish("save", "Saved");
                    api.Contacts.Save({ account_id: accountId, address, seen_at: nowUtc() }).then(settle, settle);
                  },
                  true,
                )
              : null}
            <DropdownMenu.Separator className="my-1 h-px bg-border" />
            {item("remove", "Remove", onRemove)}
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
      <button
        type="button"
        aria-label={`Remove ${address.email}`}
        disabled={disabled}
        onClick={onRemove}
        className="mr-1 inline-flex size-5 items-center justify-center rounded-full text-muted-foreground outline-none hover:bg-background hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring"
      >
        <X className="size-3" aria-hidden />
      </button>
    </span>
  );
}
