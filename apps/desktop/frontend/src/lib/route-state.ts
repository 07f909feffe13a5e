import { useQuery } from "@tanstack/react-query";
import { useParams, useSearch } from "@tanstack/react-router";
import { sidebarQuery } from "@/lib/queries";
import { findFolder, type FolderRef } from "@/lib/sidebar";
import { draftsRuleApplies, type AppSearch } from "./search-params";

// The folder the current route shows (none for All Inboxes, Snoozed and the
// outbox), read live from the sidebar.
export function useCurrentFolder(): FolderRef | undefined {
  const { folderId } = useParams({ strict: false });
  const sidebar = useQuery(sidebarQuery).data;
  return folderId === undefined ? undefined : findFolder(sidebar, folderId);
}

export function useAppSearch(): AppSearch {
  return useSearch({ strict: false }) as AppSearch;
}

// One slice of the search parameters: the caller renders again only when its
// slice changes, so a new query does not re-render what never reads it.
export function useAppSearchSlice<T>(select: (search: AppSearch) => T): T {
  return useSearch({ strict: false, select: (s: unknown) => select(s as AppSearch), structuralSharing: true } as never) as T;
}

export function useDraftsRule(): boolean {
  return draftsRuleApplies(useCurrentFolder(), useAppSearch());
}
