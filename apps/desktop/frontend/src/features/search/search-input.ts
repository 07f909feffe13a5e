// What the search box submits, and the request a committed search makes.
import type { SearchInput } from "@/lib/list-types";
import { defaultScope, type AppSearch } from "@/lib/search-params";
import type { Committed } from "@/lib/typed-search";

export { parseSubmit, searchParams, typedSearch, type Committed, type Field, type Submitted } from "@/lib/typed-search";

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
