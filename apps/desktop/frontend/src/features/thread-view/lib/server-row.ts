// What the pane shows of a server-search row before its thread is here.
// The row is the server's word: a field of the wrong shape shows as absent.
import type { RemoteRow } from "@/lib/list-types";
import type { Address } from "./types";

export interface ServerRowHeader {
  subject: string;
  from: Address[];
  to: Address[];
  cc: Address[];
  date: string;
}

// The pane shows a handful of each; a server's list of thousands is cut.
const maxAddresses = 200;

const text = (v: unknown): string => (typeof v === "string" ? v : "");

function addresses(v: unknown): Address[] {
  if (!Array.isArray(v)) return [];
  const out: Address[] = [];
  for (const a of v.slice(0, maxAddresses)) {
    if (a === null || typeof a !== "object") continue;
    const email = text((a as { email?: unknown }).email);
    const name = text((a as { name?: unknown }).name);
    if (email !== "" || name !== "") out.push({ name, email });
  }
  return out;
}

export function serverRowHeader(row: RemoteRow): ServerRowHeader {
  const raw: unknown = row.envelope;
  const envelope = (raw !== null && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  return {
    subject: text(envelope.subject) || text(row.subject) || "(no subject)",
    from: addresses(envelope.from),
    to: addresses(envelope.to),
    cc: addresses(envelope.cc),
    date: text(envelope.date) || text(row.last_message_at),
  };
}
