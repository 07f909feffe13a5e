import type { Folder, SidebarData } from "@/lib/types";
import type { ThreadListItem } from "@/lib/list-types";

export function folder(id: string, role: string, name = role, accountId = "a1"): Folder {
  return {
    id,
    account_id: accountId,
    provider_id: id,
    name,
    parent_id: "",
    role,
    unread_count: 0,
    total_count: 0,
    thread_count: 0,
  };
}

// One account with an inbox and a drafts folder.
export const sidebarFixture: SidebarData = {
  all_inboxes_unread: 0,
  accounts: [
    {
      account: {
        id: "a1",
        kind: "imap",
        email: "ann@example.com",
        display_name: "Ann",
        color: "#3b82f6",
        keychain_ref: "",
        status: "",
        transport: "imap",
      },
      folders: [folder("f_in", "inbox", "Inbox"), folder("f_dr", "drafts", "Drafts")],
    },
  ],
};

// A row of a thread list: one message from Ann, read, on the account "a1".
export function listRow(id: string, fields: Partial<ThreadListItem> = {}): ThreadListItem {
  return {
    id,
    account_id: "a1",
    provider_id: id,
    subject: `s ${id}`,
    snippet: "",
    participants: "Ann",
    last_message_at: "2026-01-02T10:00:00Z",
    message_count: 1,
    unread: false,
    has_attachments: false,
    has_draft: false,
    account_email: "ann@example.com",
    account_color: "",
    ...fields,
  };
}
