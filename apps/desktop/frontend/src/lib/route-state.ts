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

export function useDraftsRule(): boolean {
  return draftsRuleApplies(useCurrentFolder(), useAppSearch());
}
