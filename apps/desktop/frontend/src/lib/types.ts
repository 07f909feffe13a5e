// The JSON records the foundation reads, with the services' snake_case keys.
// Screens add their own records beside their features.

export type JsonObject = { [key: string]: unknown };

export interface Account {
  id: string;
  kind: string;
  email: string;
  display_name: string;
  color: string;
  keychain_ref: string;
  status: string;
  transport: string;
}

export interface Folder {
  id: string;
  account_id: string;
  provider_id: string;
  name: string;
  parent_id: string;
  role: string;
  unread_count: number;
  total_count: number;
  thread_count: number;
}

export interface SidebarAccount {
  account: Account;
  folders: Folder[];
}

export interface SidebarData {
  all_inboxes_unread: number;
  accounts: SidebarAccount[];
}

// The release status alone uses camelCase keys.
export interface UpdateStatus {
  state: string;
  available: boolean;
  currentVersion: string;
  latestVersion: string;
  lastSuccessAt: string;
}

export type ThemeSetting = "system" | "light" | "dark";
export type TimeFormatSetting = "system" | "12" | "24";

export interface MoveInput {
  thread_id: string;
  folder_id: string;
}

export interface MarkAllReadInput {
  folder_id: string;
  all_inboxes: boolean;
}

export interface ThreadListKey {
  folder_id: string;
  all_inboxes: boolean;
  unread_only: boolean;
}

export interface NewDraftInput {
  account_id: string;
}

export interface SaveDraftInput {
  id: string;
  to: unknown[];
  cc: unknown[];
  bcc: unknown[];
  subject: string;
  html: string;
}

export interface SetDraftAccountInput {
  draft_id: string;
  account_id: string;
}

export interface DownloadInput {
  attachment_id: string;
}
