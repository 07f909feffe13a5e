// Attachment names and the outcome line of saving them all.

// The name cut before its extension, so a long name can be shortened while
// the extension stays visible.
export function splitFileName(name: string): [string, string] {
  const dot = name.lastIndexOf(".");
  if (dot <= 0 || name.length - dot > 8) return [name, ""];
  return [name.slice(0, dot), name.slice(dot)];
}

export function saveAllOutcome(r: { saved: number; failed: number }, n: number): string {
  if (r.failed === 0) return r.saved > 0 ? "Saved" : "";
  if (r.saved === 0) return "Failed";
  return `${r.saved} of ${n} saved, ${r.failed} failed`;
}
