// The rows of thread lists and searches, with the services' snake_case keys.
// Shared by the list, the thread view and the actions that remove rows.
export interface Address {
  name: string;
  email: string;
}

export interface ThreadListItem {
  id: string;
  account_id: string;
  provider_id: string;
  subject: string;
  snippet: string;
  participants: string;
  last_message_at: string;
  message_count: number;
  unread: boolean;
  has_attachments: boolean;
  has_draft: boolean;
  account_email: string;
  account_color: string;
  cursor?: string;
}

export interface SnoozedThreadListItem extends ThreadListItem {
  wake_at: string;
}

export interface RemoteEnvelope {
  from: Address[];
  to: Address[];
  cc: Address[];
  subject: string;
  date: string;
  snippet: string;
  unread: boolean;
  has_attachments: boolean;
}

// A server-search row: its id begins "r_".
export interface RemoteRow extends ThreadListItem {
  remote: true;
  local_thread_id: string;
  envelope: RemoteEnvelope;
}

export interface SearchInput {
  query: string;
  folder_id: string;
  all_inboxes: boolean;
  unread_only: boolean;
  field: "" | "from" | "to" | "subject" | "body";
  person: string;
  limit?: number;
  after?: string;
}

export interface RemotePage {
  rows: RemoteRow[] | null;
  done: boolean;
  capped_at: string;
}

export interface RemoteCutoff {
  state: string;
  since: string;
}
