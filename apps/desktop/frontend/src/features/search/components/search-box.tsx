// The search box: the typed text, the person for From/To, chips for a
// non-default scope or field, and the options panel below while focused.
import { useNavigate } from "@tanstack/react-router";
import { Check, Search, X } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { cn } from "@/lib/cn";
import { keepDialogs, type AppSearch, type SearchScope } from "@/lib/search-params";
import { useAppSearch } from "@/lib/route-state";
import type { SidebarData } from "@/lib/types";
import { isSearchActive, parseSubmit, searchParams, type Committed, type Field } from "../search-input";

const fieldNames: [Field, string][] = [
  ["all", "Everything"],
  ["from", "From"],
  ["to", "To"],
  ["subject", "Subject"],
  ["body", "Body"],
];

function Pill({ on, onClick, children }: { on: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-pressed={on}
      onMouseDown={(e) => e.preventDefault()}
      onClick={onClick}
      className={cn(
        "max-w-full truncate rounded-full border px-2.5 py-0.5 text-xs outline-none focus-visible:ring-2 focus-visible:ring-ring",
        on ? "border-primary bg-primary text-primary-foreground" : "hover:bg-accent",
      )}
    >
      {children}
    </button>
  );
}

function Chip({ label, clearLabel, onClear }: { label: string; clearLabel: string; onClear: () => void }) {
  return (
    <span className="inline-flex max-w-40 shrink-0 items-center gap-0.5 rounded-md bg-muted py-0.5 pr-0.5 pl-1.5 text-xs">
      <span className="truncate">{label}</span>
      <button type="button" aria-label={clearLabel} onClick={onClear} className="rounded p-0.5 hover:bg-accent">
        <X className="size-3" />
      </button>
    </span>
  );
}

export function SearchBox({
  committed,
  defaultScope,
  currentFolderId,
  sidebar,
  onResubmit,
  onSearch,
}: {
  committed: Committed;
  defaultScope: SearchScope;
  currentFolderId: string | undefined;
  sidebar: SidebarData | undefined;
  // The same search submitted again while active: start it over.
  onResubmit: () => void;
  // A new search submitted, before the address changes to it.
  onSearch: (next: Committed) => void;
}) {
  const navigate = useNavigate();
  const address = useAppSearch();
  const [text, setText] = useState(committed.query);
  const [person, setPerson] = useState(committed.person);
  const [focused, setFocused] = useState(false);
  const [finder, setFinder] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const personInput = useRef<HTMLInputElement>(null);
  const composing = useRef(false);

  // The address changes (Back, another list): the box shows it.
  useEffect(() => setText(committed.query), [committed.query]);
  useEffect(() => setPerson(committed.person), [committed.person]);

  const role = defaultScope === "folder" ? "trash" : undefined;
  const commit = (next: Committed, replace: boolean) =>
    void navigate({
      to: ".",
      search: { ...keepDialogs(address), ...searchParams(next, role) } as AppSearch,
      replace,
    });

  const wasActive = isSearchActive(committed);
  const submit = () => {
    const parsed = parseSubmit(text, person, committed.field);
    const next: Committed = { ...committed, ...parsed };
    setText(parsed.query);
    setPerson(parsed.person);
    const nowActive = isSearchActive(next);
    const same = next.query === committed.query && next.person === committed.person && next.field === committed.field;
    if (same && wasActive) onResubmit();
    else {
      if (nowActive) onSearch(next);
      commit(next, wasActive && nowActive);
    }
    setFocused(false);
    setFinder(null);
    input.current?.blur();
    personInput.current?.blur();
  };
  const setField = (field: Field) => {
    const next = { ...committed, field, person: field === "from" || field === "to" ? person : "" };
    commit(next, isSearchActive(next) === wasActive);
    if (field === "from" || field === "to") setTimeout(() => personInput.current?.focus(), 0);
  };
  const setScope = (scope: SearchScope) => commit({ ...committed, scope }, true);
  const clear = () => {
    setText("");
    setPerson("");
    commit({ ...committed, query: "", person: "", field: "all", scope: defaultScope }, false);
  };

  const onKey = (e: KeyboardEvent<HTMLInputElement>, main: boolean) => {
    if (composing.current || e.nativeEvent.isComposing) return;
    if (e.key === "Enter" || e.key === "ArrowDown") {
      e.preventDefault();
      submit();
    } else if (e.key === "Escape") {
      e.preventDefault();
      setFocused(false);
      setFinder(null);
      (e.target as HTMLInputElement).blur();
    } else if (main && e.key === "Backspace" && hasPerson) {
      const el = e.currentTarget;
      if (el.selectionStart === 0 && el.selectionEnd === 0) {
        e.preventDefault();
        const p = personInput.current;
        p?.focus();
        p?.setSelectionRange(p.value.length, p.value.length);
      }
    }
  };

  const hasPerson = committed.field === "from" || committed.field === "to";
  const folderName = (id: string) => {
    for (const a of sidebar?.accounts ?? []) {
      const f = a.folders.find((x) => x.id === id);
      if (f) return { name: f.name, email: a.account.email };
    }
    return undefined;
  };
  const other = committed.scope.startsWith("other:") ? folderName(committed.scope.slice(6)) : undefined;
  const many = (sidebar?.accounts.length ?? 0) > 1;
  const scopeLabel =
    committed.scope === "everywhere"
      ? "All folders"
      : committed.scope === "folder"
        ? "This folder"
        : (other?.name ?? "Other folder");
  const showClear = text !== "" || person !== "" || committed.scope !== defaultScope || committed.field !== "all";

  return (
    <div
      ref={box}
      className="relative px-3 pb-2"
      onFocus={() => setFocused(true)}
      onBlur={(e) => {
        if (!box.current?.contains(e.relatedTarget as Node | null)) {
          setFocused(false);
          setFinder(null);
        }
      }}
    >
      <div
        className={cn(
          "flex h-9 items-center gap-1.5 rounded-md border bg-background px-2 text-sm",
          focused && "ring-2 ring-ring/60",
        )}
        onClick={() => input.current?.focus()}
      >
        <Search aria-hidden className="size-4 shrink-0 text-muted-foreground" />
        {!focused && committed.scope !== defaultScope && (
          <Chip label={scopeLabel} clearLabel="Search the default folders" onClear={() => setScope(defaultScope)} />
        )}
        {!focused && (committed.field === "subject" || committed.field === "body") && (
          <Chip
            label={committed.field === "subject" ? "Subject" : "Body"}
            clearLabel="Search the whole message"
            onClear={() => setField("all")}
          />
        )}
        {hasPerson && (
          <span className="inline-flex shrink-0 items-center gap-1 rounded-md bg-muted py-0.5 pr-0.5 pl-1.5 text-xs">
            <span>{committed.field === "from" ? "From" : "To"}</span>
            <input
              ref={personInput}
              value={person}
              onChange={(e) => setPerson(e.target.value)}
              onKeyDown={(e) => onKey(e, false)}
              onCompositionStart={() => (composing.current = true)}
              onCompositionEnd={() => (composing.current = false)}
              placeholder="name or email"
              aria-label={`${committed.field === "from" ? "From" : "To"} person`}
              className="w-24 bg-transparent outline-none placeholder:text-muted-foreground"
            />
            <button
              type="button"
              aria-label="Search the whole message"
              onClick={() => {
                setField("all");
                setTimeout(() => input.current?.focus(), 0);
              }}
              className="rounded p-0.5 hover:bg-accent"
            >
              <X className="size-3" />
            </button>
          </span>
        )}
        <input
          ref={input}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => onKey(e, true)}
          onCompositionStart={() => (composing.current = true)}
          onCompositionEnd={() => (composing.current = false)}
          placeholder="Search"
          aria-label="Search conversations"
          className="min-w-0 flex-1 bg-transparent outline-none placeholder:text-muted-foreground"
        />
        {showClear && (
          <button type="button" aria-label="Clear search" onClick={clear} className="shrink-0 rounded p-0.5 text-muted-foreground hover:bg-accent">
            <X className="size-4" />
          </button>
        )}
      </div>
      {focused && (
        <div
          role="group"
          aria-label="Search options"
          className="absolute right-3 left-3 z-30 mt-1 flex flex-col gap-3 rounded-lg border bg-popover p-3 text-popover-foreground shadow-md"
        >
          <div className="flex flex-col gap-1.5">
            <div className="text-xs font-medium text-muted-foreground">Folder</div>
            <div className="flex flex-wrap gap-1.5">
              <Pill on={committed.scope === "everywhere"} onClick={() => setScope("everywhere")}>
                All folders
              </Pill>
              <Pill on={committed.scope === "folder"} onClick={() => setScope("folder")}>
                This folder
              </Pill>
              <Pill on={committed.scope.startsWith("other:")} onClick={() => setFinder(finder === null ? "" : null)}>
                {other ? `${other.name}${many ? ` · ${other.email}` : ""}` : "Other"}
              </Pill>
            </div>
            {finder !== null && (
              <FolderFinder
                sidebar={sidebar}
                filter={finder}
                onFilter={setFinder}
                chosen={committed.scope.startsWith("other:") ? committed.scope.slice(6) : currentFolderId ? "" : ""}
                onChoose={(id) => {
                  setFinder(null);
                  setScope(`other:${id}`);
                }}
              />
            )}
          </div>
          <div className="flex flex-col gap-1.5">
            <div className="text-xs font-medium text-muted-foreground">Search in</div>
            <div className="flex flex-wrap gap-1.5">
              {fieldNames.map(([f, label]) => (
                <Pill key={f} on={committed.field === f} onClick={() => setField(f)}>
                  {label}
                </Pill>
              ))}
            </div>
          </div>
        </div>
      )}
    </div>
  );
}

function FolderFinder({
  sidebar,
  filter,
  onFilter,
  chosen,
  onChoose,
}: {
  sidebar: SidebarData | undefined;
  filter: string;
  onFilter: (text: string) => void;
  chosen: string;
  onChoose: (folderId: string) => void;
}) {
  const needle = filter.trim().toLowerCase();
  const groups = (sidebar?.accounts ?? [])
    .map((a) => ({
      account: a.account,
      folders: a.folders.filter(
        (f) => needle === "" || f.name.toLowerCase().includes(needle) || a.account.email.toLowerCase().includes(needle),
      ),
    }))
    .filter((g) => g.folders.length > 0);
  return (
    <div className="flex flex-col gap-1 rounded-md border p-1.5">
      <input
        autoFocus
        value={filter}
        onChange={(e) => onFilter(e.target.value)}
        placeholder="Find a folder"
        aria-label="Find a folder"
        className="h-7 rounded border bg-background px-2 text-xs outline-none focus-visible:ring-2 focus-visible:ring-ring"
      />
      <div className="max-h-48 overflow-y-auto">
        {groups.length === 0 && <div className="px-2 py-1.5 text-xs text-muted-foreground">No folders found</div>}
        {groups.map((g) => (
          <div key={g.account.id} className="py-1">
            <div className="flex items-center gap-1.5 px-2 text-xs text-muted-foreground">
              <span aria-hidden className="size-2 rounded-full" style={{ backgroundColor: g.account.color }} />
              {g.account.email}
            </div>
            {g.folders.map((f) => (
              <button
                key={f.id}
                type="button"
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => onChoose(f.id)}
                className="flex w-full items-center gap-1.5 rounded px-2 py-1 text-left text-xs hover:bg-accent"
              >
                <span className="min-w-0 flex-1 truncate">{f.name}</span>
                {f.id === chosen && <Check aria-label="Chosen" className="size-3.5" />}
              </button>
            ))}
          </div>
        ))}
      </div>
    </div>
  );
}
