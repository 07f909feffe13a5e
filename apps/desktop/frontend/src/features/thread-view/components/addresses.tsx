// The From, To and Cc rows of a message, with a contact card for every
// address and long lists shortened.
import { Check, Search } from "lucide-react";
import { DropdownMenu, Popover } from "radix-ui";
import { useEffect, useRef, useState } from "react";
import { api } from "@/lib/api";
import { copyText } from "@/lib/clipboard";
import type { Address } from "../lib/types";
import { menuContent, menuItem } from "./ui";
import { nameAndAddress, orderRecipients, matchRecipient, nowSeconds } from "../lib/recipients";

export interface ContactHooks {
  // A new message to the address in the account (the composer's own).
  newMessage?: (accountId: string, address: Address) => void;
}

function ContactCard({
  address,
  accountId,
  seenAt,
  hooks,
  innerRef,
}: {
  address: Address;
  accountId: string;
  seenAt: string;
  hooks: ContactHooks;
  innerRef?: (el: HTMLButtonElement | null) => void;
}) {
  const [open, setOpen] = useState(false);
  const [done, setDone] = useState<"Copied" | "Saved" | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const label = address.name && address.name !== address.email ? address.name : address.email;
  const finish = (word: "Copied" | "Saved") => {
    setDone(word);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      setOpen(false);
      setDone(null);
    }, 900);
  };
  const keepOpen = (e: Event) => e.preventDefault();
  return (
    <DropdownMenu.Root open={open} onOpenChange={(o) => (setOpen(o), o || setDone(null))}>
      <DropdownMenu.Trigger asChild>
        <button
          ref={innerRef}
          type="button"
          title={nameAndAddress(address)}
          className="max-w-full truncate rounded px-1 text-left text-sm outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring"
        >
          {label !== address.email ? (
            <>
              <span className="font-medium">{label}</span> <span className="text-muted-foreground">{address.email}</span>
            </>
          ) : (
            <span>{address.email}</span>
          )}
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="start" sideOffset={4} className={menuContent}>
          <div className="flex items-center gap-2 px-2 py-1.5">
            <span aria-hidden className="flex size-7 items-center justify-center rounded-full bg-muted text-xs font-semibold uppercase">
              {(address.name || address.email).slice(0, 1)}
            </span>
            <span className="truncate text-xs text-muted-foreground">{address.email}</span>
          </div>
          {done ? (
            <div role="status" className="flex items-center gap-2 px-2 py-1.5 text-sm">
              <Check className="size-4 text-positive" aria-hidden /> {done}
            </div>
          ) : (
            <>
              <DropdownMenu.Item
                className={menuItem}
                onSelect={(e) => {
                  keepOpen(e);
                  void copyText(address.email).then((ok) => ok && finish("Copied"));
                }}
              >
                Copy email
              </DropdownMenu.Item>
              {address.name && address.name !== address.email ? (
                <DropdownMenu.Item
                  className={menuItem}
                  onSelect={(e) => {
                    keepOpen(e);
                    void copyText(nameAndAddress(address)).then((ok) => ok && finish("Copied"));
                  }}
                >
                  Copy name and email
                </DropdownMenu.Item>
              ) : null}
              <DropdownMenu.Item
                className={menuItem}
                onSelect={(e) => {
                  keepOpen(e);
                  void api.Contacts.Save({
                    account_id: accountId,
                    address: { name: address.name, email: address.email },
                    seen_at: seenAt || nowSeconds(),
                  })
                    .then(() => finish("Saved"))
                    .catch(() => finish("Saved"));
                }}
              >
                Save to contact history
              </DropdownMenu.Item>
              <DropdownMenu.Item className={menuItem} onSelect={() => hooks.newMessage?.(accountId, address)}>
                New message
              </DropdownMenu.Item>
            </>
          )}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

function RecipientPopover({ list, card }: { list: Address[]; card: (a: Address, i: number) => React.ReactNode }) {
  const [filter, setFilter] = useState("");
  const shown = list.filter((a) => matchRecipient(a, filter));
  return (
    <Popover.Root onOpenChange={(o) => o || setFilter("")}>
      <Popover.Trigger asChild>
        <button type="button" className="rounded px-1 text-sm text-primary outline-none hover:underline focus-visible:ring-2 focus-visible:ring-ring">
          +{list.length - 4} more
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content align="start" sideOffset={4} className="z-50 w-80 rounded-md border bg-popover p-2 text-popover-foreground shadow-md outline-none">
          <div className="flex items-center gap-2 rounded-md border px-2">
            <Search aria-hidden className="size-4 text-muted-foreground" />
            <input
              autoFocus
              value={filter}
              onChange={(e) => setFilter(e.target.value)}
              placeholder={`Search ${list.length} recipients`}
              aria-label="Search recipients"
              className="h-8 flex-1 bg-transparent text-sm outline-none"
            />
          </div>
          <ul className="mt-2 max-h-64 overflow-y-auto">
            {shown.length === 0 ? <li className="px-1 py-2 text-sm text-muted-foreground">No recipients match.</li> : null}
            {shown.map((a, i) => (
              <li key={`${a.email}-${i}`} className="py-0.5">
                {card(a, i)}
              </li>
            ))}
          </ul>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

function AddressRow({
  label,
  list,
  own,
  accountId,
  seenAt,
  hooks,
}: {
  label: string;
  list: Address[];
  own: string;
  accountId: string;
  seenAt: string;
  hooks: ContactHooks;
}) {
  const [all, setAll] = useState(false);
  const fifth = useRef<HTMLButtonElement | null>(null);
  useEffect(() => {
    if (all) fifth.current?.focus();
  }, [all]);
  const ordered = orderRecipients(list, own);
  const card = (a: Address, i: number, ref?: (el: HTMLButtonElement | null) => void) => (
    <ContactCard key={`${a.email}-${i}`} address={a} accountId={accountId} seenAt={seenAt} hooks={hooks} innerRef={ref} />
  );
  let body: React.ReactNode;
  if (ordered.length <= 6) {
    body = ordered.map((a, i) => card(a, i));
  } else if (ordered.length > 50) {
    body = (
      <>
        {ordered.slice(0, 4).map((a, i) => card(a, i))}
        <RecipientPopover list={ordered} card={(a, i) => card(a, i)} />
      </>
    );
  } else {
    const shown = all ? ordered : ordered.slice(0, 4);
    body = (
      <>
        {shown.map((a, i) => card(a, i, i === 4 ? (el) => (fifth.current = el) : undefined))}
        <button
          type="button"
          onClick={() => setAll(!all)}
          className="rounded px-1 text-sm text-primary outline-none hover:underline focus-visible:ring-2 focus-visible:ring-ring"
        >
          {all ? "Show less" : `+${ordered.length - 4} more`}
        </button>
      </>
    );
  }
  return (
    <div className="flex min-w-0 gap-2">
      <dt className="w-10 shrink-0 pt-px text-xs leading-5 text-muted-foreground">{label}</dt>
      <dd className="flex min-w-0 flex-wrap items-center gap-x-1">{body}</dd>
    </div>
  );
}

export function AddressBlock({
  from,
  to,
  cc,
  own,
  accountId,
  seenAt,
  hooks,
}: {
  from: Address[];
  to: Address[];
  cc: Address[];
  own: string;
  accountId: string;
  seenAt: string;
  hooks: ContactHooks;
}) {
  const rows: [string, Address[]][] = [
    ["From", from],
    ["To", to],
    ["Cc", cc],
  ];
  return (
    // At least 14rem wide: in a narrow pane the date and draft buttons beside
    // it wrap below rather than squeezing the names to nothing.
    <dl className="min-w-[min(14rem,100%)] flex-1 space-y-0.5">
      {rows
        .filter(([, list]) => list.length > 0)
        .map(([label, list]) => (
          <AddressRow key={label} label={label} list={list} own={own} accountId={accountId} seenAt={seenAt} hooks={hooks} />
        ))}
    </dl>
  );
}
