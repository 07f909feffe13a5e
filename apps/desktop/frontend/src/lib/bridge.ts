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

// A long base64 text (a file's content) held as a Blob of its ASCII bytes.
// The HTTP transport puts the Blob in the request's body as it is, so the
// page's thread never builds, joins or scans a string of tens of megabytes;
// the window's bridge takes text, so there it is read out just before the
// call. Only the base64 alphabet may be in it: it goes into the JSON
// unescaped.
export class Base64Text {
  constructor(readonly blob: Blob) {}
}

// `value` with every Base64Text in it (through plain objects and arrays)
// replaced by what `put` answers for it.
function replaceTexts(value: unknown, put: (text: Base64Text) => unknown): unknown {
  if (value instanceof Base64Text) return put(value);
  if (Array.isArray(value)) return value.map((v) => replaceTexts(v, put));
  if (value !== null && typeof value === "object" && Object.getPrototypeOf(value) === Object.prototype) {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, replaceTexts(v, put)]));
  }
  return value;
}

// The arguments with each Base64Text read out as a string.
export async function withTextsRead(args: unknown[]): Promise<unknown[]> {
  const texts: Base64Text[] = [];
  replaceTexts(args, (t) => texts.push(t));
  if (texts.length === 0) return args;
  const read = await Promise.all(texts.map((t) => t.blob.text()));
  let i = 0;
  return replaceTexts(args, () => read[i++]) as unknown[];
}

// The call's JSON body; a Blob when an argument holds a Base64Text. Each
// one's place is marked by a token no other text in the body can hold,
// and its Blob goes between the halves.
export function callBody(method: string, args: unknown[]): string | Blob {
  const texts: Base64Text[] = [];
  const token = `\u0001varlo-base64-${Math.random().toString(36).slice(2)}-`;
  const swapped = replaceTexts(args, (t) => `${token}${texts.push(t) - 1}`);
  if (texts.length === 0) return JSON.stringify({ method, args });
  const text = JSON.stringify({ method, args: swapped });
  // The control character stands as \u0001 in the JSON text.
  const marked = JSON.stringify(token).slice(1, -1);
  const parts: BlobPart[] = [];
  let at = 0;
  for (let i = 0; i < texts.length; i++) {
    const mark = `${marked}${i}"`;
    const found = text.indexOf(mark, at);
    parts.push(text.slice(at, found), texts[i]!.blob, '"');
    at = found + mark.length;
  }
  parts.push(text.slice(at));
  return new Blob(parts);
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
    let data: unknown;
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
      const response = await fetchFn(`${base}/api/call`, { method: "POST", headers, body: callBody(method, args) });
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
let windowShell: Shell | null = null;

export function shell(): Shell {
  const native = window.varloShell;
  if (native) {
    if (!windowShell) {
      windowShell = {
        call: async (method, args) => native.call(method, await withTextsRead(args)),
        on: (event, callback) => native.on(event, callback),
        quit: () => native.quit(),
        clipboardSetText: (text) => native.clipboardSetText(text),
      };
    }
    return windowShell;
  }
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
