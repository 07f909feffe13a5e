// The page's one way to its host. In the window the shell installs
// window.varloShell before any page script runs; anywhere else (the test
// host in a browser) the same four functions go over HTTP and server-sent
// events to the origin that served the page, with the token it was opened
// with.

export type Unsubscribe = () => void;

export interface Shell {
  // "Service.Method" with the positional JSON arguments; resolves with the
  // parsed result and rejects with the error's text.
  call(method: string, args: unknown[]): Promise<unknown>;
  on(event: string, callback: (data: unknown) => void): Unsubscribe;
  quit(): void;
  clipboardSetText(text: string): Promise<boolean>;
}

declare global {
  interface Window {
    varloShell?: Shell;
  }
}

// Parses a JSON body; an empty body is a method that returns nothing.
function parseBody(text: string): unknown {
  return text === "" ? null : JSON.parse(text);
}

// The test host's answer to a failed call is {"error": "text"}; anything else
// (a proxy page, a cut-off body) still rejects, with the status as its text.
function failureText(status: number, text: string): string {
  try {
    const body = JSON.parse(text) as unknown;
    if (body && typeof body === "object" && typeof (body as { error?: unknown }).error === "string") {
      return (body as { error: string }).error;
    }
  } catch {
    // not JSON: fall through
  }
  return `request failed with status ${status}`;
}

export function httpShell(base: string, token: string, fetchFn: typeof fetch = fetch): Shell {
  const headers = { "Content-Type": "application/json", "X-Varlo-Token": token };
  const listeners = new Map<string, Set<(data: unknown) => void>>();
  let source: EventSource | null = null;

  const post = (path: string, body: unknown) =>
    fetchFn(`${base}${path}`, { method: "POST", headers, body: JSON.stringify(body) });

  const deliver = (name: string, raw: string) => {
    let data: unknown = null;
    try {
      data = parseBody(raw);
    } catch {
      data = raw;
    }
    for (const callback of [...(listeners.get(name) ?? [])]) callback(data);
  };

  const attach = (name: string) => {
    source?.addEventListener(name, (e) => deliver(name, (e as MessageEvent<string>).data));
  };

  return {
    async call(method, args) {
      const response = await post("/api/call", { method, args });
      const text = await response.text();
      if (!response.ok) throw failureText(response.status, text);
      return parseBody(text);
    },
    on(event, callback) {
      if (!source) {
        source = new EventSource(`${base}/api/events?token=${encodeURIComponent(token)}`);
        for (const name of listeners.keys()) attach(name);
      }
      let set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
        attach(event);
      }
      // A wrapper per subscription, so the same function subscribed twice is
      // called twice and each unsubscribe ends only its own.
      const entry = (data: unknown) => callback(data);
      set.add(entry);
      return () => {
        set.delete(entry);
      };
    },
    quit() {
      void post("/api/quit", {}).catch(() => undefined);
    },
    async clipboardSetText(text) {
      try {
        return (await post("/api/clipboard", { text })).ok;
      } catch {
        return false;
      }
    },
  };
}

let cached: Shell | null = null;

export function shell(): Shell {
  if (window.varloShell) return window.varloShell;
  if (!cached) {
    const token = new URLSearchParams(window.location.search).get("token") ?? "";
    cached = httpShell(window.location.origin, token);
  }
  return cached;
}

// For tests: the shell the next calls use.
export function setShellForTesting(next: Shell | null): void {
  cached = next;
}
