import type { SidebarData } from "./types";

// A folder as the routes know it: the title and role come from the sidebar.
export interface FolderRef {
  id: string;
  accountId: string;
  name: string;
  role: string;
}

export function findFolder(data: SidebarData | undefined, folderId: string): FolderRef | undefined {
  for (const entry of data?.accounts ?? []) {
    for (const folder of entry.folders ?? []) {
      if (folder.id === folderId) {
        return { id: folder.id, accountId: entry.account.id, name: folder.name, role: folder.role };
      }
    }
  }
  return undefined;
}
