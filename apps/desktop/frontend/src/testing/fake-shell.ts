import type { Shell } from "@/lib/bridge";

// A shell that records calls and lets a test push events, as the program
// would.
export function fakeShell(answer: (method: string, args: unknown[]) => unknown = () => null) {
  const handlers = new Map<string, Set<(data: unknown) => void>>();
  const calls: { method: string; args: unknown[] }[] = [];
  const shell: Shell = {
    async call(method, args) {
      calls.push({ method, args });
      return answer(method, args);
    },
    on(event, callback) {
      const set = handlers.get(event) ?? new Set();
      handlers.set(event, set);
      const entry = (data: unknown) => callback(data);
      set.add(entry);
      return () => void set.delete(entry);
    },
    quit() {},
    async clipboardSetText() {
      return true;
    },
  };
  const emit = (event: string, data: unknown = null) => {
    for (const callback of [...(handlers.get(event) ?? [])]) callback(data);
  };
  const subscribers = (event: string) => handlers.get(event)?.size ?? 0;
  return { shell, calls, emit, subscribers };
}
