// The settings screens' rules that are worth testing apart from the
// components: counts in words, the release check's timing, the network
// form, filters and the order of accounts.
import type { UpdateStatus } from "@/lib/types";
import type { CommandLineToolStatus, FromAccountRule, NetworkConfig } from "./types";

export function plural(n: number, one: string, many: string): string {
  return n === 1 ? one : many;
}

const hour = 60 * 60_000;

// Whether showing the Update tab asks for the status again: not in a
// development build, not while a check runs, and not within an hour of the
// last successful one.
export function updateCheckDue(status: UpdateStatus | undefined, running: boolean, now: number): boolean {
  if (running) return false;
  if (status?.state === "development" || status?.state === "checking") return false;
  const last = status?.lastSuccessAt ? Date.parse(status.lastSuccessAt) : NaN;
  if (!Number.isNaN(last) && now - last <= hour) return false;
  return true;
}

export interface NetworkForm {
  mode: string;
  socksHost: string;
  socksPort: string;
  sshHost: string;
  sshPort: string;
  sshUser: string;
}

export function formFromConfig(cfg: NetworkConfig | undefined): NetworkForm {
  return {
    mode: cfg?.mode || "direct",
    socksHost: cfg?.socks_host || "127.0.0.1",
    socksPort: String(cfg?.socks_port || 1080),
    sshHost: cfg?.ssh_host ?? "",
    sshPort: String(cfg?.ssh_port || 22),
    sshUser: cfg?.ssh_user ?? "",
  };
}

// A port that is not a whole number is sent as 0; the service refuses it
// where the mode needs one.
function port(text: string): number {
  const t = text.trim();
  return /^\d+$/.test(t) ? Number(t) : 0;
}

export function configFromForm(form: NetworkForm): NetworkConfig {
  return {
    mode: form.mode.trim(),
    socks_host: form.socksHost.trim(),
    socks_port: port(form.socksPort),
    ssh_host: form.sshHost.trim(),
    ssh_port: port(form.sshPort),
    ssh_user: form.sshUser.trim(),
  };
}

export function filterSenders(senders: readonly string[], search: string): string[] {
  const q = search.trim().toLowerCase();
  return q === "" ? [...senders] : senders.filter((s) => s.toLowerCase().includes(q));
}

export function filterRules(rules: readonly FromAccountRule[], search: string, emailOf: (id: string) => string): FromAccountRule[] {
  const q = search.trim().toLowerCase();
  if (q === "") return [...rules];
  return rules.filter((r) => r.pattern.includes(q) || emailOf(r.account_id).toLowerCase().includes(q));
}

// The order after moving the account at `index` one place up (-1) or down
// (+1); unchanged at the ends.
export function moveAccount(ids: readonly string[], index: number, by: -1 | 1): string[] {
  const out = [...ids];
  const to = index + by;
  if (index < 0 || index >= out.length || to < 0 || to >= out.length) return out;
  const moving = out[index]!;
  out[index] = out[to]!;
  out[to] = moving;
  return out;
}

// The text that seeds an empty shared signature: the first account's own
// non-empty signature, in sidebar order.
export function sharedSignatureSeed(signatures: readonly string[]): string | undefined {
  return signatures.find((s) => s.trim() !== "");
}

// Suggestions from every account, merged in account order: no address
// twice (ignoring case), not the typed text itself, at most six.
export function mergeSuggestions(lists: readonly (readonly { email: string }[])[], typed: string, limit = 6): string[] {
  const seen = new Set([typed.trim().toLowerCase()]);
  const out: string[] = [];
  for (const list of lists) {
    for (const { email } of list) {
      const key = email.toLowerCase();
      if (seen.has(key)) continue;
      seen.add(key);
      out.push(email);
      if (out.length === limit) return out;
    }
  }
  return out;
}

export function toolSentence(status: CommandLineToolStatus): string {
  switch (status.state) {
    case "installed":
      return `Installed. Agents run it as varlo-cli (${status.path}).`;
    case "not_installed":
      return `Install the varlo-cli command so agents can run it. It goes into ${status.path}, with no password prompt.`;
    case "other_copy":
      return `${status.path} points to another copy of Varlo. Use this copy instead.`;
    case "foreign":
      return `Another program already uses ${status.path}. Remove it to install Varlo's.`;
    case "missing_from_build":
      return "This build of Varlo does not include the command line tool. Release builds do.";
    default:
      return "";
  }
}

export function skillStateText(agent: { detected: boolean; state: string }): string {
  if (!agent.detected) return "Not found on this computer";
  switch (agent.state) {
    case "installed":
      return "Skill installed";
    case "outdated":
      return "Skill out of date";
    case "foreign":
      return "Has its own varlo skill, left as is";
    default:
      return "Skill not installed";
  }
}

export function activityWarning(result: string): string | undefined {
  switch (result) {
    case "queued":
      return "waiting for the provider";
    case "retrying":
      return "failed, retrying";
    case "partial":
      return "some threads failed";
    default:
      return undefined;
  }
}
