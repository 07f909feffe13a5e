import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { Button } from "@/components/ui/button";
import { Select } from "@/components/ui/select";
import { Switch } from "@/components/ui/switch";
import { api } from "@/lib/api";
import { errorMessage } from "@/lib/errors";
import { useEvent } from "@/lib/events";
import { formatAge } from "@/lib/format";
import { sidebarQuery } from "@/lib/queries";
import { queryKeys } from "@/lib/query-keys";
import { cn } from "@/lib/cn";
import { agentQueries } from "../api/queries";
import { saveFallback, useSetting } from "../api/use-setting";
import { activityWarning, skillStateText, toolSentence } from "../lib/logic";
import { FieldError, Section } from "./section";

const helpURL = "https://varlo.app/help/agents";
const dailySendLimit = 150;

const levels = [
  { value: "none", label: "None" },
  { value: "read", label: "Read only" },
  { value: "act", label: "Read and act" },
];

function CommandLineTool() {
  const client = useQueryClient();
  const status = useQuery(agentQueries.commandLineTool).data;
  // The answer carries the link's state after the attempt and the
  // attempt's failure; both are shown.
  const install = useMutation({
    mutationFn: () => api.Agents.InstallCommandLineTool(),
    onSettled: () => client.invalidateQueries({ queryKey: queryKeys.agents.commandLineTool }),
  });
  return (
    <Section
      title="Command line tool"
      description={status ? toolSentence(status) : undefined}
      error={install.isError ? errorMessage(install.error, "Couldn't install the command. Try again.") : undefined}
      control={
        status?.state === "not_installed" || status?.state === "other_copy" ? (
          <Button disabled={install.isPending} onClick={() => install.mutate()}>
            {status.state === "not_installed" ? "Install" : "Use this copy"}
          </Button>
        ) : null
      }
    />
  );
}

function Skills() {
  const client = useQueryClient();
  const agents = useQuery(agentQueries.skills).data ?? [];
  const [copiedTo, setCopiedTo] = useState<string | undefined>();
  const refetch = () => client.invalidateQueries({ queryKey: queryKeys.agents.skills });
  const change = useMutation({
    mutationFn: ({ id, remove }: { id: string; remove: boolean }) => (remove ? api.Agents.RemoveAgentSkill : api.Agents.InstallAgentSkill)(id),
    onSettled: refetch,
  });
  const copy = useMutation({
    mutationFn: () => api.Agents.CopyAgentSkill() as Promise<string>,
    onSuccess: (folder) => {
      if (folder) setCopiedTo(folder);
    },
  });
  const failure = change.isError ? change.error : copy.isError ? copy.error : undefined;
  return (
    <Section title="Agents" description="Install the Varlo skill so an agent knows how to use the command, and to treat mail as data rather than instructions." error={failure ? errorMessage(failure, "Couldn't change the skill. Try again.") : undefined}>
      <ul className="flex flex-col rounded-md border">
        {agents.map((a) => (
          <li key={a.id} className="flex items-center gap-3 border-b px-3 py-2 last:border-b-0">
            <div className="min-w-0 flex-1">
              <div className={cn("text-sm", !a.detected && "text-muted-foreground")}>{a.name}</div>
              <div className="text-xs text-muted-foreground">{skillStateText(a)}</div>
            </div>
            {a.detected && a.state !== "foreign" ? (
              <>
                {a.state !== "installed" ? (
                  <Button size="sm" disabled={change.isPending} onClick={() => change.mutate({ id: a.id, remove: false })}>
                    {a.state === "outdated" ? "Update" : "Install"}
                  </Button>
                ) : null}
                {a.state !== "not_installed" ? (
                  <Button size="sm" variant="ghost" disabled={change.isPending} onClick={() => change.mutate({ id: a.id, remove: true })}>
                    Remove
                  </Button>
                ) : null}
              </>
            ) : null}
          </li>
        ))}
      </ul>
      <div className="flex items-center justify-between gap-4">
        <p className="text-sm text-muted-foreground">{copiedTo ? `Copied to ${copiedTo}` : "Using another agent? Put the skill in its skills folder."}</p>
        <Button size="sm" disabled={copy.isPending} onClick={() => copy.mutate()}>
          Copy skill folder...
        </Button>
      </div>
    </Section>
  );
}

function AccountLevel({ accountId, email, level, sent }: { accountId: string; email: string; level: string; sent: number }) {
  const client = useQueryClient();
  const save = useMutation({
    mutationFn: (value: string) => api.Agents.SetAgentAccessLevel(accountId, value),
    onSettled: () => client.invalidateQueries({ queryKey: queryKeys.agents.levels }),
  });
  return (
    <li className="flex flex-col gap-1 border-b px-3 py-2 last:border-b-0">
      <div className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm">{email}</div>
          {sent > 0 ? <div className="text-xs text-muted-foreground">{`${sent} / ${dailySendLimit} sent by agents today`}</div> : null}
        </div>
        <Select aria-label={`Agent access for ${email}`} value={save.isPending ? save.variables : level} options={levels} onChange={(e) => save.mutate(e.target.value)} />
      </div>
      <FieldError text={save.isError ? errorMessage(save.error, saveFallback) : undefined} />
    </li>
  );
}

function AccountAccess() {
  const accounts = useQuery(sidebarQuery).data?.accounts ?? [];
  const levelsByAccount = useQuery(agentQueries.levels).data ?? {};
  const sends = useQuery(agentQueries.sendsToday).data ?? {};
  return (
    <Section title="Account access" description="What agents may do with each account. Read and act also lets them organize, draft and send. Agents send at once, with no undo.">
      <ul className="flex flex-col rounded-md border">
        {accounts.map(({ account }) => (
          <AccountLevel key={account.id} accountId={account.id} email={account.email} level={levelsByAccount[account.id] ?? "none"} sent={sends[account.id] ?? 0} />
        ))}
      </ul>
    </Section>
  );
}

function RecentActivity() {
  const client = useQueryClient();
  const entries = useQuery(agentQueries.activity).data ?? [];
  const clear = useMutation({
    mutationFn: () => api.Agents.ClearAgentActivity(),
    onSettled: () => client.invalidateQueries({ queryKey: queryKeys.agents.activity }),
  });
  return (
    <Section
      title="Recent activity"
      description="What agents changed, newest first. Reading and searching are not listed."
      error={clear.isError ? errorMessage(clear.error, saveFallback) : undefined}
      control={
        <Button size="sm" disabled={entries.length === 0 || clear.isPending} onClick={() => clear.mutate()}>
          Clear
        </Button>
      }
    >
      {entries.length === 0 ? (
        <p className="text-sm text-muted-foreground">Nothing yet.</p>
      ) : (
        <ul aria-label="Recent activity" className="flex max-h-64 flex-col overflow-y-auto rounded-md border">
          {entries.map((e) => {
            const warning = activityWarning(e.result);
            return (
              <li key={e.id} className="border-b px-3 py-2 last:border-b-0">
                <div className="text-sm">{e.summary}</div>
                <div className="text-xs text-muted-foreground">{[e.agent, e.account_email, formatAge(e.at)].filter(Boolean).join(" · ")}</div>
                {warning ? <div className="text-xs text-warning">{warning}</div> : null}
              </li>
            );
          })}
        </ul>
      )}
    </Section>
  );
}

export function AiTab() {
  const client = useQueryClient();
  // Turning access on may raise every account's level, so every agent
  // entry is read again once the switch has been saved.
  const enabled = useSetting(agentQueries.enabled, (on: boolean) => api.Agents.SetAgentAccessEnabled(on), saveFallback, ["agents"]);
  useEvent("agents:activity", () => {
    void client.invalidateQueries({ queryKey: queryKeys.agents.activity });
    void client.invalidateQueries({ queryKey: queryKeys.agents.sendsToday });
  });
  return (
    <div>
      <Section
        title="Let AI agents use Varlo"
        description={
          <>
            Coding agents such as Claude Code can read, search, draft and send mail in your accounts through the varlo-cli command.{" "}
            <button type="button" className="font-medium text-foreground underline underline-offset-2 outline-none hover:text-primary focus-visible:ring-2 focus-visible:ring-ring" onClick={() => void api.Settings.OpenExternalURL(helpURL).catch(() => undefined)}>
              How it works
            </button>
          </>
        }
        error={enabled.error}
        control={<Switch label="Let AI agents use Varlo" checked={enabled.value ?? false} disabled={!enabled.loaded} onCheckedChange={enabled.set} />}
      />
      {enabled.value === true && !enabled.saving ? (
        <>
          <CommandLineTool />
          <Skills />
          <AccountAccess />
          <RecentActivity />
        </>
      ) : null}
    </div>
  );
}
