import { debugLog } from "@/lib/api";

// A log line is bounded: an error's message can carry a whole server answer
// or a piece of mail.
const maxLineLength = 16 * 1024;

// The same error can reach this more than once (the router's error screen
// reports from an effect, which development runs twice); the log gets it
// once.
const logged = new WeakSet<object>();

function describe(error: unknown): string {
  try {
    if (error instanceof Error) {
      const head = `${error.name}: ${error.message}`;
      const stack = error.stack ?? "";
      // Chromium's stack starts with the message, WebKit's does not.
      return stack.startsWith(head) ? stack : stack ? `${head}\n${stack}` : head;
    }
    return `thrown value: ${String(error)}`;
  } catch {
    return "thrown value that cannot be printed";
  }
}

// Writes a screen's caught error to the program's log with its stacks;
// answers whether it was written (false for an error already logged).
export function logScreenError(
  screen: string,
  error: unknown,
  componentStack: string | null | undefined,
  log: (line: string) => void = debugLog,
): boolean {
  if (error !== null && (typeof error === "object" || typeof error === "function")) {
    if (logged.has(error)) return false;
    logged.add(error);
  }
  let line = `screen error in ${screen}: ${describe(error)}`;
  if (componentStack) line += `\ncomponent stack:${componentStack}`;
  if (line.length > maxLineLength) line = `${line.slice(0, maxLineLength)}\n[cut]`;
  log(line);
  return true;
}
