import { afterEach, describe, expect, it, vi } from "vitest";
import { base64Bytes, fileToBase64 } from "@/features/composer/lib/images";
import { Base64Text, callBody, httpShell, withTextsRead } from "./bridge";
import { errorMessage } from "./errors";

function fakeFetch(status: number, body: string) {
  return vi.fn(async () => new Response(body, { status })) as unknown as typeof fetch;
}

describe("the test host's transport", () => {
  it("sends the method, the arguments and the token", async () => {
    const fetchFn = fakeFetch(200, '{"ok":true}');
    const shell = httpShell("http://127.0.0.1:9", "tok", fetchFn);
    await expect(shell.call("Threads.Get", ["t_1"])).resolves.toEqual({ ok: true });
    expect(fetchFn).toHaveBeenCalledWith("http://127.0.0.1:9/api/call", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Varlo-Token": "tok" },
      body: '{"method":"Threads.Get","args":["t_1"]}',
    });
  });

  it.each([
    ["a result", 200, "[1,2]", { value: [1, 2] }],
    ["no result", 200, "", { value: null }],
    ["the method's error", 500, '{"error":"account removal is already in progress"}', { error: "account removal is already in progress" }],
    ["a refused request", 403, '{"error":"forbidden"}', { error: "forbidden" }],
    ["an answer that is not JSON", 502, "<html>bad gateway</html>", { error: "request failed with status 502" }],
    ["an error of the wrong shape", 400, '{"error":{"code":1}}', { error: "request failed with status 400" }],
  ])("%s", async (_, status, body, expected) => {
    const shell = httpShell("", "t", fakeFetch(status, body));
    const outcome = await shell.call("X.Y", []).then(
      (value) => ({ value }),
      (error: unknown) => ({ error }),
    );
    expect(outcome).toEqual(expected);
  });

  it("rejects with an error object when the host is gone, which the page's rule reads", async () => {
    const fetchFn = vi.fn(async () => {
      throw new TypeError("Failed to fetch");
    }) as unknown as typeof fetch;
    const failure = await httpShell("", "t", fetchFn)
      .call("X.Y", [])
      .catch((e: unknown) => e);
    expect(errorMessage(failure, "fallback")).toBe("Failed to fetch");
  });

  it("reports the clipboard's outcome without throwing", async () => {
    await expect(httpShell("", "t", fakeFetch(200, "")).clipboardSetText("x")).resolves.toBe(true);
    await expect(httpShell("", "t", fakeFetch(403, "")).clipboardSetText("x")).resolves.toBe(false);
    const broken = vi.fn(async () => {
      throw new TypeError("down");
    }) as unknown as typeof fetch;
    await expect(httpShell("", "t", broken).clipboardSetText("x")).resolves.toBe(false);
  });
});

describe("events over server-sent events", () => {
  class FakeEventSource {
    static last: FakeEventSource | null = null;
    static count = 0;
    listeners = new Map<string, ((e: { data: string }) => void)[]>();
    constructor(readonly url: string) {
      FakeEventSource.last = this;
      FakeEventSource.count++;
    }
    addEventListener(name: string, fn: (e: { data: string }) => void) {
      this.listeners.set(name, [...(this.listeners.get(name) ?? []), fn]);
    }
    emit(name: string, data: string) {
      for (const fn of this.listeners.get(name) ?? []) fn({ data });
    }
  }
  afterEach(() => vi.unstubAllGlobals());

  it("shares one stream, delivers to every subscriber and stops each on its own", () => {
    vi.stubGlobal("EventSource", FakeEventSource);
    const shell = httpShell("http://h", "a b", fakeFetch(200, ""));
    const seen: string[] = [];
    const record = (tag: string) => (data: unknown) => seen.push(`${tag}:${JSON.stringify(data)}`);
    const offA = shell.on("sync:updated", record("a"));
    const offB = shell.on("sync:updated", record("b"));
    shell.on("menu:command-palette", record("m"));
    expect(FakeEventSource.count).toBe(1);
    const source = FakeEventSource.last!;
    expect(source.url).toBe("http://h/api/events?token=a%20b");

    source.emit("sync:updated", '{"account_id":"a1"}');
    source.emit("menu:command-palette", "");
    offA();
    source.emit("sync:updated", "not json");
    offB();
    source.emit("sync:updated", "{}");
    expect(seen).toEqual(['a:{"account_id":"a1"}', 'b:{"account_id":"a1"}', "m:null", 'b:"not json"']);
  });
});

describe("base64 text in pieces", () => {
  const ascii = (s: string) => new Blob([s]);

  it.each([0, 1, 2, 3, 4, 5, 256, 1000])("encodes %i bytes as the standard padded form", (n) => {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 37 + n) & 255);
    expect(new TextDecoder().decode(base64Bytes(bytes))).toBe(Buffer.from(bytes).toString("base64"));
  });

  it("reads a file across many slices into one base64 text", async () => {
    const bytes = Uint8Array.from({ length: 2_000_003 }, (_, i) => (i * 131) & 255);
    const text = await fileToBase64(new Blob([bytes]));
    expect(await text.blob.text()).toBe(Buffer.from(bytes).toString("base64"));
  });

  it("puts each text's pieces in the body where its value stands, and other strings stay as they were", async () => {
    const args = [
      { name: "a\"b\u0001varlo-base64-x-0", data: new Base64Text(new Blob([ascii("QUJD"), ascii("REVG")])), n: 1 },
      [new Base64Text(ascii("")), null, new Date(0)],
    ];
    const body = callBody("Compose.AddAttachment", args);
    expect(body).toBeInstanceOf(Blob);
    const expected = JSON.stringify({ method: "Compose.AddAttachment", args: await withTextsRead(args) });
    expect(await (body as Blob).text()).toBe(expected);
    expect(JSON.parse(expected).args[0].data).toBe("QUJDREVG");
    expect(JSON.parse(expected).args[1][0]).toBe("");
  });

  it("sends a plain call as text", () => {
    expect(callBody("A.B", [{ x: "y" }])).toBe('{"method":"A.B","args":[{"x":"y"}]}');
  });
});
