// Address lists of a message: ordering, filtering and the copied forms.
import type { Address } from "./types";

// The user's own address first in a long list, so "you" is never hidden
// behind "+n more".
export function orderRecipients(list: Address[], own: string): Address[] {
  if (list.length <= 6 || own === "") return list;
  const mine = own.toLowerCase();
  const at = list.findIndex((a) => a.email.toLowerCase() === mine);
  if (at <= 0) return list;
  return [list[at]!, ...list.slice(0, at), ...list.slice(at + 1)];
}

export function matchRecipient(a: Address, filter: string): boolean {
  const f = filter.trim().toLowerCase();
  if (f === "") return true;
  return a.name.toLowerCase().includes(f) || a.email.toLowerCase().includes(f);
}

// "Name <address>", the name quoted when it holds characters an address
// header gives a meaning to.
export function nameAndAddress(a: Address): string {
  if (!a.name || a.name === a.email) return a.email;
  const name = /[()<>[\]:;@\\,."]/.test(a.name) ? `"${a.name.replace(/(["\\])/g, "\\$1")}"` : a.name;
  return `${name} <${a.email}>`;
}

export function nowSeconds(now: Date = new Date()): string {
  return now.toISOString().replace(/\.\d+Z$/, "Z");
}
