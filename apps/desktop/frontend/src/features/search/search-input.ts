// What the search box submits, and the request a committed search makes.
import type { SearchInput } from "@/lib/list-types";
import { defaultScope, type AppSearch, type SearchField, type SearchScope } from "@/lib/search-params";

export type Field = "all" | SearchField;

export interface Submitted {
  query: string;
  person: string;
  field: Field;
}

const prefix = /^\s*(from|to|subject|body)\s*:\s*([\s\S]*)$/i;

// A typed "from:", "to:", "subject:" or "body:" with something after it sets
// the field; for from/to a quoted name or else the first word is the person.
// Anything else is the query as typed, with the person input beside it.
export function parseSubmit(text: string, personInput: string, field: Field): Submitted {
  const m = prefix.exec(text);
  const rest = m?.[2]?.trim() ?? "";
  if (m && rest !== "") {
    const named = m[1]!.toLowerCase() as SearchField;
    if (named === "subject" || named === "body") return { query: rest, person: "", field: named };
    let person: string;
    let query: string;
    if (rest.startsWith('"')) {
      const close = rest.indexOf('"', 1);
      person = close < 0 ? rest.slice(1) : rest.slice(1, close);
      query = close < 0 ? "" : rest.slice(close + 1);
    } else {
      const space = rest.search(/\s/);
      person = space < 0 ? rest : rest.slice(0, space);
      query = space < 0 ? "" : rest.slice(space);
    }
    return { query: query.trim(), person: person.trim(), field: named };
  }
  return { query: text.trim(), person: personInput.trim(), field };
}

// A search typed somewhere other than the box (the command palette): the
// same prefixes apply, and it starts afresh, with no person from the box
// and the scope left to the default of the view it lands in.
export function typedSearch(text: string): Partial<AppSearch> {
  const parsed = parseSubmit(text, "", "all");
  return searchParams({ ...parsed, scope: defaultScope(undefined), unreadOnly: false }, undefined);
}

// The committed search as the address holds it.
export interface Committed {
  query: string;
  scope: SearchScope;
  field: Field;
  person: string;
  unreadOnly: boolean;
}

export function committedSearch(search: AppSearch, folderRole: string | undefined): Committed {
  return {
    query: search.q ?? "",
    scope: search.scope ?? defaultScope(folderRole),
    field: search.field ?? "all",
    person: search.person ?? "",
    unreadOnly: search.unread === true,
  };
}

export function isSearchActive(c: Committed): boolean {
  if (c.query.trim() !== "") return true;
  return (c.field === "from" || c.field === "to") && c.person.trim() !== "";
}

// The view the search starts from: All Inboxes, a folder, or Snoozed.
export type View = { kind: "inbox" } | { kind: "folder"; folderId: string } | { kind: "snoozed" };

export function searchRequest(c: Committed, view: View): SearchInput {
  let folder_id = "";
  let all_inboxes = false;
  if (c.scope.startsWith("other:")) folder_id = c.scope.slice("other:".length);
  else if (c.scope === "folder") {
    if (view.kind === "folder") folder_id = view.folderId;
    else all_inboxes = true;
  }
  const withPerson = c.field === "from" || c.field === "to";
  return {
    query: c.query,
    folder_id,
    all_inboxes,
    unread_only: false,
    field: c.field === "all" ? "" : c.field,
    person: withPerson ? c.person.trim() : "",
  };
}

// The address's search parameters for a committed search: the defaults are
// left out.
export function searchParams(c: Committed, folderRole: string | undefined): Partial<AppSearch> {
  const out: Partial<AppSearch> = {};
  if (c.query !== "") out.q = c.query;
  if (c.scope !== defaultScope(folderRole)) out.scope = c.scope;
  if (c.field !== "all") out.field = c.field;
  if (c.person !== "" && (c.field === "from" || c.field === "to")) out.person = c.person;
  if (c.unreadOnly) out.unread = true;
  return out;
}
