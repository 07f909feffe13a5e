import { Archive, File, Folder, Inbox, Send, ShieldAlert, Trash2, type LucideIcon } from "lucide-react";

const byRole: Record<string, LucideIcon> = {
  inbox: Inbox,
  drafts: File,
  sent: Send,
  archive: Archive,
  spam: ShieldAlert,
  trash: Trash2,
};

export function FolderGlyph({ role, className }: { role: string; className?: string }) {
  const Icon = byRole[role] ?? Folder;
  return <Icon className={className} aria-hidden />;
}
