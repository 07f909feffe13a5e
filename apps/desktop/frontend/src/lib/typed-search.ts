// A search as typed into the box or the palette, and the address's search
// parameters it becomes. Shared by the search box and the command table.
import { defaultScope, type AppSearch, type SearchField, type SearchScope } from "./search-params";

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
