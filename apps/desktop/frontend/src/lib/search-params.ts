// The search parameters of every route, checked on each navigation: a name
// that is not below, or a value of the wrong form, is dropped.

export const settingsTabs = ["general", "signatures", "accounts", "folders", "network", "ai", "update"] as const;
export type SettingsTab = (typeof settingsTabs)[number];

export const searchFields = ["from", "to", "subject", "body"] as const;
export type SearchField = (typeof searchFields)[number];

// "folder", "everywhere" or "other:<folder id>".
export type SearchScope = "folder" | "everywhere" | `other:${string}`;

export interface AppSearch {
  settings?: SettingsTab;
  compose?: string;
  q?: string;
  scope?: SearchScope;
  field?: SearchField;
  person?: string;
  unread?: true;
}

const isNonEmptyString = (v: unknown): v is string => typeof v === "string" && v !== "";

function isScope(v: unknown): v is SearchScope {
  return v === "folder" || v === "everywhere" || (typeof v === "string" && v.startsWith("other:") && v.length > "other:".length);
}

export function validateAppSearch(input: unknown): AppSearch {
  const raw = (input !== null && typeof input === "object" ? input : {}) as Record<string, unknown>;
  const out: AppSearch = {};
  if ((settingsTabs as readonly unknown[]).includes(raw.settings)) out.settings = raw.settings as SettingsTab;
  if (typeof raw.compose === "string") out.compose = raw.compose;
  if (isNonEmptyString(raw.q)) out.q = raw.q;
  if (isScope(raw.scope)) out.scope = raw.scope;
  if ((searchFields as readonly unknown[]).includes(raw.field)) out.field = raw.field as SearchField;
  if (isNonEmptyString(raw.person)) out.person = raw.person;
  if (raw.unread === true) out.unread = true;
  return out;
}

// What survives a redirect to "/inbox": the open dialogs, nothing of the
// search.
export function keepDialogs(search: AppSearch): AppSearch {
  const out: AppSearch = {};
  if (search.settings !== undefined) out.settings = search.settings;
  if (search.compose !== undefined) out.compose = search.compose;
  return out;
}

// A search is active when there is a query, or a person with "from"/"to".
export function searchActive(search: AppSearch): boolean {
  if (search.q && search.q.trim() !== "") return true;
  return (search.field === "from" || search.field === "to") && !!search.person && search.person.trim() !== "";
}

// The scope a search uses when the address names none.
export function defaultScope(folderRole: string | undefined): SearchScope {
  return folderRole === "trash" || folderRole === "spam" ? "folder" : "everywhere";
}

// In a Drafts folder the conversation pane stays empty (drafts open in the
// composer), unless a search reaches beyond this folder.
export function draftsRuleApplies(folder: { id: string; role: string } | undefined, search: AppSearch): boolean {
  if (!folder || folder.role !== "drafts") return false;
  if (!searchActive(search)) return true;
  const scope = search.scope ?? defaultScope(folder.role);
  return scope === "folder" || scope === `other:${folder.id}`;
}

// The test host serves the page at "/?token=…#/route". The hash history
// appends the address's own query to the route's search, so the route's
// search text arrives as "?a=1?token=…", where the token would spoil the
// last value; that tail is not the route's and is cut off before parsing.
export function routeSearchText(text: string, addressQuery: string): string {
  if (addressQuery.length > 1 && text.endsWith(addressQuery)) return text.slice(0, text.length - addressQuery.length);
  return text;
}
