// Every cached result's key. Invalidating a key marks stale every result
// whose key begins with it, so the shorter forms below are prefixes.
import type { ThreadListKey } from "./types";

export const queryKeys = {
  sidebar: ["sidebar"] as const,
  update: ["update"] as const,
  folders: ["mailbox", "folders"] as const,
  foldersOf: (accountId: string) => ["mailbox", "folders", accountId] as const,
  threads: ["threads"] as const,
  threadList: (list: ThreadListKey) => ["threads", list] as const,
  thread: ["thread"] as const,
  threadOf: (threadId: string) => ["thread", threadId] as const,
  draft: (draftId: string) => ["draft", draftId] as const,
  remoteImage: (url: string) => ["remoteImage", url] as const,
  outbox: ["outbox"] as const,
  attachmentLimit: ["compose", "attachmentLimit"] as const,
  snoozed: ["snoozed"] as const,
  searchLocal: (input: unknown) => ["search", "local", input] as const,
  searchLocalCount: (input: unknown) => ["search", "local", "count", input] as const,
  searchServerEnabled: ["search", "serverEnabled"] as const,
  signatures: ["settings", "signature"] as const,
  signature: (accountId: string) => ["settings", "signature", accountId] as const,
  accountSignature: (accountId: string) => ["settings", "accountSignature", accountId] as const,
  sharedSignatureEnabled: ["settings", "sharedSignatureEnabled"] as const,
  sharedSignature: ["settings", "sharedSignature"] as const,
  notifications: ["settings", "notifications"] as const,
  imageAllowlist: ["settings", "imageAllowlist"] as const,
  fromAccountRules: ["settings", "fromAccountRules"] as const,
  remoteImagesAlwaysLoad: ["settings", "remoteImagesAlwaysLoad"] as const,
  network: ["settings", "network"] as const,
  pollInterval: ["settings", "pollInterval"] as const,
  timeFormat: ["settings", "timeFormat"] as const,
  theme: ["settings", "theme"] as const,
  hourCycle: ["system", "hourCycle"] as const,
  hiddenFolders: (accountId: string) => ["settings", "hiddenFolders", accountId] as const,
  accountRemoval: (accountId: string) => ["accountRemoval", accountId] as const,
  accountRemovals: ["accountRemovals"] as const,
  agents: {
    enabled: ["agents", "enabled"] as const,
    levels: ["agents", "levels"] as const,
    sendsToday: ["agents", "sendsToday"] as const,
    skills: ["agents", "skills"] as const,
    commandLineTool: ["agents", "commandLineTool"] as const,
    activity: ["agents", "activity"] as const,
  },
};

// What "sync:updated" refreshes.
export const syncUpdatedKeys = [
  queryKeys.sidebar,
  queryKeys.folders,
  queryKeys.threads,
  queryKeys.thread,
  queryKeys.outbox,
  queryKeys.snoozed,
] as const;
