// Typed calls of the Accounts service for the account screens.
import { api } from "@/lib/api";
import type { Account } from "@/lib/types";

export interface ServerSettingsInput {
  host: string;
  port: number;
  security: string;
  username: string;
}

export interface ImapSettingsInput {
  imap: ServerSettingsInput;
  smtp: ServerSettingsInput;
}

export interface AccountRemovalStatus {
  account_id: string;
  phase: string;
  failure_class: string;
  retry_count: number;
  google_revocation_requested: boolean;
}

export const accountsApi = {
  addGmailAppPassword: (email: string, appPassword: string) =>
    api.Accounts.AddGmailAppPassword({ email, app_password: appPassword }) as Promise<Account>,
  detectImap: (email: string) => api.Accounts.DetectImap(email) as Promise<unknown>,
  addImap: (input: { email: string; password: string; smtp_password: string; settings: ImapSettingsInput }) =>
    api.Accounts.AddImap(input) as Promise<Account>,
  addOutlook: () => api.Accounts.AddOutlook() as Promise<Account>,
  addFastmail: (token: string) => api.Accounts.AddFastmail({ token, session_endpoint: "" }) as Promise<Account>,
  cancelSignIn: () => api.Accounts.CancelSignIn() as Promise<void>,
  reconnect: (accountId: string) => api.Accounts.Reconnect(accountId) as Promise<void>,
  reconnectImap: (accountId: string, password: string) => api.Accounts.ReconnectImap(accountId, password) as Promise<void>,
  beginRemoval: (accountId: string, revokeGoogle: boolean) =>
    api.Accounts.BeginRemoval(accountId, revokeGoogle) as Promise<void>,
  revokeGoogleGrant: (accountId: string) => api.Accounts.RevokeGoogleGrant(accountId) as Promise<void>,
  remove: (accountId: string) => api.Accounts.Remove(accountId) as Promise<void>,
  removalStatus: (accountId: string) => api.Accounts.RemovalStatus(accountId) as Promise<AccountRemovalStatus>,
  removalStatuses: () => api.Accounts.RemovalStatuses() as Promise<AccountRemovalStatus[] | null>,
  openExternalURL: (url: string) => api.Settings.OpenExternalURL(url),
};
