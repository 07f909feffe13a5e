// The records the settings screens read, with the services' keys.

export interface NetworkConfig {
  mode: string;
  socks_host?: string;
  socks_port?: number;
  ssh_host?: string;
  ssh_port?: number;
  ssh_user?: string;
}

export interface FromAccountRule {
  pattern: string;
  account_id: string;
}

export interface AgentSkillStatus {
  id: string;
  name: string;
  detected: boolean;
  state: string;
  path: string;
}

export interface CommandLineToolStatus {
  state: string;
  path: string;
  target: string;
  current?: string;
}

export interface AgentActivityEntry {
  id: number;
  at: string;
  agent: string;
  account_id: string;
  account_email: string;
  kind: string;
  summary: string;
  thread_id: string;
  draft_id: string;
  result: string;
}

export interface ContactSuggestion {
  email: string;
  name?: string;
}
