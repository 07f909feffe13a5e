// Address text as the composer holds it: "Name <email>" items joined by
// ", ", with names quoted where a reader would otherwise split them.
import type { Address } from "@/lib/list-types";

export type { Address };

// Characters that make a display name ambiguous in a list unless quoted.
const needsQuotes = /[\s"()<>[\]:;\\,.@]/;

export function formatAddress(address: Address): string {
  const name = address.name.trim();
  if (name === "" || name.toLowerCase() === address.email.toLowerCase()) return address.email;
  const shown = needsQuotes.test(name) ? `"${name.replace(/["\\]/g, "\\$&")}"` : name;
  return `${shown} <${address.email}>`;
}

export function formatAddressList(list: readonly Address[]): string {
  return list.map(formatAddress).join(", ");
}

// Splits at the commas outside double quotes; inside quotes a backslash
// keeps the next character, so an escaped quote does not end them.
export function splitAddressText(text: string): string[] {
  const pieces: string[] = [];
  let start = 0;
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted && c === "\\") i++;
    else if (c === '"') quoted = !quoted;
    else if (c === "," && !quoted) {
      pieces.push(text.slice(start, i));
      start = i + 1;
    }
  }
  pieces.push(text.slice(start));
  return pieces;
}

function unquoteName(name: string): string {
  if (name.length >= 2 && name.startsWith('"') && name.endsWith('"')) {
    return name.slice(1, -1).replace(/\\(.)/gs, "$1");
  }
  return name;
}

// One piece of address text. A piece that ends in "<...>" names its email
// there; anything else is taken whole as the email, unchecked, so that
// the user sees exactly what they typed. Null for nothing to add.
export function parseAddressPiece(piece: string): Address | null {
  const text = piece.trim();
  if (text === "") return null;
  const bracketed = /^(.*)<([^<>]*)>$/s.exec(text);
  if (!bracketed) return { name: "", email: text };
  const [, before = "", inside = ""] = bracketed;
  const email = inside.trim();
  if (email === "") return null;
  return { name: unquoteName(before.trim()), email };
}

export function parseAddressText(text: string): Address[] {
  const out: Address[] = [];
  for (const piece of splitAddressText(text)) {
    const address = parseAddressPiece(piece);
    if (address) out.push(address);
  }
  return out;
}

export function sameEmail(a: string, b: string): boolean {
  return a.toLowerCase() === b.toLowerCase();
}

export function hasEmail(list: readonly Address[], email: string): boolean {
  return list.some((a) => sameEmail(a.email, email));
}

// A name worth showing beside the email.
export function distinctName(address: Address): string {
  const name = address.name.trim();
  return name !== "" && !sameEmail(name, address.email) ? name : "";
}
