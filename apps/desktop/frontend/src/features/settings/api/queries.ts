// The settings screens' cached results. Each setting has its own entry,
// read again after every change.
import { queryOptions } from "@tanstack/react-query";
import { api } from "@/lib/api";
import { queryKeys } from "@/lib/query-keys";
import type { AgentActivityEntry, AgentSkillStatus, CommandLineToolStatus, FromAccountRule, NetworkConfig } from "../lib/types";

const call = api as unknown as Record<string, Record<string, (...args: unknown[]) => Promise<unknown>>>;
// The services' untyped methods, typed here at the one place the settings
// read them.
export function settingsCall<T>(service: string, method: string, ...args: unknown[]): Promise<T> {
  const fn = call[service]?.[method];
  if (!fn) return Promise.reject(new Error(`${service}.${method} is not bound`));
  return fn(...args) as Promise<T>;
}

export const notificationsQuery = queryOptions({
  queryKey: queryKeys.notifications,
  queryFn: () => settingsCall<boolean>("Settings", "NotificationsEnabled"),
});

export const pollIntervalQuery = queryOptions({
  queryKey: queryKeys.pollInterval,
  queryFn: () => settingsCall<number>("Settings", "PollIntervalSeconds"),
});

export const remoteImagesQuery = queryOptions({
  queryKey: queryKeys.remoteImagesAlwaysLoad,
  queryFn: () => settingsCall<boolean>("Settings", "RemoteImagesAlwaysLoad"),
});

export const imageAllowlistQuery = queryOptions({
  queryKey: queryKeys.imageAllowlist,
  queryFn: async () => (await settingsCall<string[] | null>("Settings", "ListAllowedImageSenders")) ?? [],
});

export const sharedSignatureEnabledQuery = queryOptions({
  queryKey: queryKeys.sharedSignatureEnabled,
  queryFn: () => settingsCall<boolean>("Settings", "SharedSignatureEnabled"),
});

export const sharedSignatureQuery = queryOptions({
  queryKey: queryKeys.sharedSignature,
  queryFn: () => settingsCall<string>("Settings", "SharedSignature"),
});

export const accountSignatureQuery = (accountId: string) =>
  queryOptions({
    queryKey: queryKeys.accountSignature(accountId),
    queryFn: () => settingsCall<string>("Settings", "GetAccountSignature", accountId),
  });

export const fromRulesQuery = queryOptions({
  queryKey: queryKeys.fromAccountRules,
  queryFn: async () => (await settingsCall<FromAccountRule[] | null>("Settings", "ListFromAccountRules")) ?? [],
});

export const hiddenFoldersQuery = (accountId: string) =>
  queryOptions({
    queryKey: queryKeys.hiddenFolders(accountId),
    queryFn: async () => (await settingsCall<string[] | null>("Settings", "HiddenFolderIDs", accountId)) ?? [],
  });

export const foldersQuery = (accountId: string) =>
  queryOptions({
    queryKey: queryKeys.foldersOf(accountId),
    queryFn: async () => (await api.Mailbox.Folders(accountId)) ?? [],
  });

export const networkQuery = queryOptions({
  queryKey: queryKeys.network,
  queryFn: () => settingsCall<NetworkConfig>("Network", "GetNetworkConfig"),
});

export const agentQueries = {
  enabled: queryOptions({
    queryKey: queryKeys.agents.enabled,
    queryFn: () => settingsCall<boolean>("Agents", "AgentAccessEnabled"),
  }),
  levels: queryOptions({
    queryKey: queryKeys.agents.levels,
    queryFn: async () => (await settingsCall<Record<string, string> | null>("Agents", "AgentAccessLevels")) ?? {},
  }),
  sendsToday: queryOptions({
    queryKey: queryKeys.agents.sendsToday,
    queryFn: async () => (await settingsCall<Record<string, number> | null>("Agents", "AgentSendsToday")) ?? {},
  }),
  skills: queryOptions({
    queryKey: queryKeys.agents.skills,
    queryFn: async () => (await settingsCall<AgentSkillStatus[] | null>("Agents", "AgentSkillStatuses")) ?? [],
  }),
  commandLineTool: queryOptions({
    queryKey: queryKeys.agents.commandLineTool,
    queryFn: () => settingsCall<CommandLineToolStatus>("Agents", "CommandLineToolStatus"),
  }),
  activity: queryOptions({
    queryKey: queryKeys.agents.activity,
    queryFn: async () => (await settingsCall<AgentActivityEntry[] | null>("Agents", "AgentActivity")) ?? [],
  }),
};
