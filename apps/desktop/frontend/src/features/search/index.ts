// What the list takes of the search screen.
export { SearchBox } from "./components/search-box";
export { LoadingOlderPill, SearchFooter } from "./components/search-footer";
export { formatResultCount } from "./format-count";
export type { MergedRow } from "./merge";
export { committedSearch, isSearchActive, searchRequest, type Committed, type View } from "./search-input";
export { startSearch, useResultCount, useSearchResults, type SearchResults } from "./use-search-results";
