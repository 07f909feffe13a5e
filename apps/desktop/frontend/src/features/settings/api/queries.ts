// The settings screens' cached results. Each setting has its own entry,
// read again after every change.
import { queryOptions } from "@tanstack/react-query";
import { api } from "@/lib/api";
import { queryKeys } from "@/lib/query-keys";
import type { AgentActivityEntry, AgentSkillStatus, CommandLineToolStatus, NetworkConfig } from "../lib/types";

export const notificationsQuery = queryOptions({
  queryKey: queryKeys.notifications,
  queryFn: () => api.Settings.NotificationsEnabled() as Promise<boolean>,
});

export const pollIntervalQuery = queryOptions({
  queryKey: queryKeys.pollInterval,
  queryFn: () => api.Settings.PollIntervalSeconds() as Promise<number>,
});

export const imageAllowlistQuery = queryOptions({
  queryKey: queryKeys.imageAllowlist,
  queryFn: async () => (await (api.Settings.ListAllowedImageSenders() as Promise<string[] | null>)) ?? [],
});

export const sharedSignatureEnabledQuery = queryOptions({
  queryKey: queryKeys.sharedSignatureEnabled,
  queryFn: () => api.Settings.SharedSignatureEnabled() as Promise<boolean>,
});

export const sharedSignatureQuery = queryOptions({
  queryKey: queryKeys.sharedSignature,
  queryFn: () => api.Settings.SharedSignature() as Promise<string>,
});

export const accountSignatureQuery = (accountId: string) =>
  queryOptions({
    queryKey: queryKeys.accountSignature(accountId),
    queryFn: () => api.Settings.GetAccountSignature(accountId) as Promise<string>,
  });

export const hiddenFoldersQuery = (accountId: string) =>
  queryOptions({
    queryKey: queryKeys.hiddenFolders(accountId),
    queryFn: async () => (await (api.Settings.HiddenFolderIDs(accountId) as Promise<string[] | null>)) ?? [],
  });

export const networkQuery = queryOptions({
  queryKey: queryKeys.network,
  queryFn: () => api.Network.GetNetworkConfig() as Promise<NetworkConfig>,
});

export const agentQueries = {
  enabled: queryOptions({
    queryKey: queryKeys.agents.enabled,
    queryFn: () => api.Agents.AgentAccessEnabled() as Promise<boolean>,
  }),
  levels: queryOptions({
    queryKey: queryKeys.agents.levels,
    queryFn: async () => (await (api.Agents.AgentAccessLevels() as Promise<Record<string, string> | null>)) ?? {},
  }),
  sendsToday: queryOptions({
    queryKey: queryKeys.agents.sendsToday,
    queryFn: async () => (await (api.Agents.AgentSendsToday() as Promise<Record<string, number> | null>)) ?? {},
  }),
  skills: queryOptions({
    queryKey: queryKeys.agents.skills,
    queryFn: async () => (await (api.Agents.AgentSkillStatuses() as Promise<AgentSkillStatus[] | null>)) ?? [],
  }),
  commandLineTool: queryOptions({
    queryKey: queryKeys.agents.commandLineTool,
    queryFn: () => api.Agents.CommandLineToolStatus() as Promise<CommandLineToolStatus>,
  }),
  activity: queryOptions({
    queryKey: queryKeys.agents.activity,
    queryFn: async () => (await (api.Agents.AgentActivity() as Promise<AgentActivityEntry[] | null>)) ?? [],
  }),
};
