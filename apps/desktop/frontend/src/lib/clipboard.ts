import { shell } from "./bridge";

// Puts text on the clipboard through the program, falling back to the web
// clipboard. Reports whether either worked; never throws.
export async function copyText(text: string): Promise<boolean> {
  try {
    if (await shell().clipboardSetText(text)) return true;
  } catch {
    // fall back below
  }
  try {
    if (!navigator.clipboard) return false;
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}
