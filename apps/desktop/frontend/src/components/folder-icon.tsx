// A folder's icon by its role: the same in the sidebar, the palette and the
// settings' folder list.
import { Archive, File, Folder, Inbox, Send, ShieldAlert, Trash2, type LucideIcon } from "lucide-react";

const byRole: Record<string, LucideIcon> = {
  inbox: Inbox,
  drafts: File,
  sent: Send,
  archive: Archive,
  spam: ShieldAlert,
  trash: Trash2,
};

// Custom folders and roles this page does not know share the plain icon.
export function FolderIcon({ role, className }: { role: string; className?: string }) {
  const Icon = byRole[role] ?? Folder;
  return <Icon className={className} aria-hidden />;
}
