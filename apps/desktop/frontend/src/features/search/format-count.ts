import { monthNames } from "@/lib/format";

// "1,204+ results": the local count and the server rows without a local
// twin, with a "+" while a server is still searching.
export function formatResultCount(count: number, more: boolean): string {
  const text = count.toLocaleString("en-US");
  if (count === 1 && !more) return "1 result";
  return `${text}${more ? "+" : ""} results`;
}

// "3 Mar 2024" for the capping date, "one day" when it does not parse.
export function formatCapDate(text: string): string {
  const t = Date.parse(text);
  if (Number.isNaN(t)) return "one day";
  const d = new Date(t);
  return `${d.getDate()} ${monthNames[d.getMonth()]} ${d.getFullYear()}`;
}
