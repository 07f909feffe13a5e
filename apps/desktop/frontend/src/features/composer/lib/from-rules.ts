// The from-account rules of a new message: the first To address that a rule
// names (the whole address first, else its domain) picks the account.
import type { Address } from "./addresses";

export interface FromRule {
  pattern: string;
  account_id: string;
}

export interface RuleMatch {
  rule: FromRule;
  email: string;
}

export function asRules(value: unknown): FromRule[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((r) => {
    if (!r || typeof r !== "object") return [];
    const { pattern, account_id } = r as Record<string, unknown>;
    return typeof pattern === "string" && typeof account_id === "string" ? [{ pattern, account_id }] : [];
  });
}

export function matchFromRule(to: readonly Address[], rules: readonly FromRule[]): RuleMatch | null {
  if (rules.length === 0) return null;
  const byPattern = new Map<string, FromRule>();
  for (const rule of rules) {
    const key = rule.pattern.trim().toLowerCase();
    if (key && !byPattern.has(key)) byPattern.set(key, rule);
  }
  for (const address of to) {
    const email = address.email.trim().toLowerCase();
    const at = email.lastIndexOf("@");
    if (at < 0 || email.startsWith("@")) continue;
    const rule = byPattern.get(email) ?? byPattern.get(email.slice(at + 1));
    if (rule) return { rule, email };
  }
  return null;
}
