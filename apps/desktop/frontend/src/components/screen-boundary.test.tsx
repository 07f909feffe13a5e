// @vitest-environment happy-dom
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, StrictMode, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setShellForTesting } from "@/lib/bridge";
import { fakeShell } from "@/testing/fake-shell";
import { ScreenBoundary } from "./screen-boundary";
import { logScreenError } from "./screen-error-log";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let fake: ReturnType<typeof fakeShell>;
const logLines = () => fake.calls.filter((c) => c.method === "Actions.DebugLog").map((c) => String(c.args[0]));

beforeEach(() => {
  fake = fakeShell();
  setShellForTesting(fake.shell);
  // React reports caught errors on the console as well; that is not the log.
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  setShellForTesting(null);
  vi.restoreAllMocks();
});

function render(node: React.ReactNode) {
  const container = document.createElement("div");
  document.body.append(container);
  act(() => {
    root = createRoot(container);
    root.render(<StrictMode>{node}</StrictMode>);
  });
  return container;
}

const button = (label: string) =>
  [...document.querySelectorAll("button")].find((b) => b.textContent === label) as HTMLButtonElement;

// Fails while `failing.now` is set; counts its mounts so a remount shows.
function makeScreen() {
  const failing = { now: true, mounts: 0 };
  function Screen() {
    const [id] = useState(() => ++failing.mounts);
    if (failing.now) throw new TypeError("Cannot read properties of undefined (reading 'subject')");
    return <p>screen {id}</p>;
  }
  return { failing, Screen };
}

describe("ScreenBoundary", () => {
  it("keeps the failure in its screen, logs it once with its stack, and comes back on Try again", () => {
    const { failing, Screen } = makeScreen();
    const onError = vi.fn();
    const container = render(
      <>
        <ScreenBoundary screen="conversation" fallback="This conversation couldn't be shown." onError={onError}>
          <Screen />
        </ScreenBoundary>
        <p>neighbour</p>
      </>,
    );
    expect(container.querySelector('[role="alert"]')?.textContent).toContain("This conversation couldn't be shown.");
    expect(container.textContent).toContain("neighbour");
    expect(onError).toHaveBeenCalledTimes(1);
    expect(logLines()).toHaveLength(1);
    const line = logLines()[0]!;
    expect(line).toMatch(/^screen error in conversation: TypeError: Cannot read properties of undefined/);
    expect(line).toContain("screen-boundary.test.tsx");
    expect(line).toContain("component stack:");
    expect(line).toContain("Screen");

    failing.now = false;
    const before = failing.mounts;
    act(() => button("Try again").click());
    expect(container.textContent).toMatch(/screen \d+/);
    expect(failing.mounts).toBeGreaterThan(before);
    expect(container.querySelector('[role="alert"]')).toBeNull();
    expect(logLines()).toHaveLength(1);
  });

  it("logs each new failure after Try again, and comes back by itself when its key changes", () => {
    const { failing, Screen } = makeScreen();
    let setKey: (k: string) => void = () => undefined;
    function Host() {
      const [key, set] = useState("t1");
      setKey = set;
      return (
        <ScreenBoundary screen="conversation" fallback="down" resetKey={key}>
          <Screen />
        </ScreenBoundary>
      );
    }
    const container = render(<Host />);
    act(() => button("Try again").click());
    expect(container.textContent).toContain("down");
    expect(logLines()).toHaveLength(2);

    failing.now = false;
    act(() => setKey("t2"));
    expect(container.textContent).toMatch(/screen \d+/);
  });

  it("logs even when the screen's own handler throws", () => {
    const { Screen } = makeScreen();
    render(
      <ScreenBoundary
        screen="composer"
        fallback="down"
        onError={() => {
          throw new Error("could not keep the draft");
        }}
      >
        <Screen />
      </ScreenBoundary>,
    );
    expect(logLines().map((l) => l.split("\n")[0])).toEqual([
      "screen error in composer: TypeError: Cannot read properties of undefined (reading 'subject')",
      "screen error in composer error handler: Error: could not keep the draft",
    ]);
  });
});

describe("ScreenBoundary around a dialog", () => {
  function Host({ open: initial }: { open: boolean }) {
    const [open, setOpen] = useState(initial);
    const { Screen } = screens;
    return (
      <>
        <button onClick={() => setOpen(true)}>Open</button>
        <ScreenBoundary screen="settings" fallback="Settings couldn't be shown." dialog={{ title: "Settings", open, onClose: () => setOpen(false) }}>
          <Screen />
        </ScreenBoundary>
      </>
    );
  }
  let screens: ReturnType<typeof makeScreen>;

  it("shows its fallback in a dialog while open; closing ends the failure, and the next opening mounts afresh", () => {
    screens = makeScreen();
    render(<Host open />);
    const dialog = () => document.querySelector('[role="dialog"]');
    expect(dialog()?.textContent).toContain("Settings couldn't be shown.");
    act(() => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(dialog()).toBeNull();

    screens.failing.now = false;
    const mounts = screens.failing.mounts;
    act(() => button("Open").click());
    expect(document.body.textContent).toMatch(/screen \d+/);
    expect(screens.failing.mounts).toBeGreaterThan(mounts);
  });

  it("shows nothing for a screen that fails while closed", () => {
    screens = makeScreen();
    render(<Host open={false} />);
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(document.querySelector('[role="alert"]')).toBeNull();
  });
});

describe("Try again with data to read", () => {
  afterEach(() => vi.useRealTimers());

  it("mounts the screen again when a read does not answer in time", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const client = new QueryClient();
    client.setQueryDefaults(["stuck"], { queryFn: () => new Promise(() => undefined) });
    client.setQueryData(["stuck"], "cached");
    const { failing, Screen } = makeScreen();
    render(
      <QueryClientProvider client={client}>
        <ScreenBoundary screen="list" fallback="down" reread={[["stuck"]]}>
          <Screen />
        </ScreenBoundary>
      </QueryClientProvider>,
    );
    failing.now = false;
    act(() => button("Try again").click());
    expect(button("Try again").disabled).toBe(true);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(9_000);
    });
    expect(document.body.textContent).toContain("down");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_000);
    });
    expect(document.body.textContent).toMatch(/screen \d+/);
  });
});

describe("logScreenError", () => {
  it.each([
    ["a string", "bad answer", "screen error in list: thrown value: bad answer"],
    ["null", null, "screen error in list: thrown value: null"],
    ["an object without a prototype", Object.create(null), "screen error in list: thrown value that cannot be printed"],
  ])("prints %s", (_name, value, expected) => {
    const lines: string[] = [];
    logScreenError("list", value, null, (l) => lines.push(l));
    expect(lines).toEqual([expected]);
  });

  it("bounds a long message", () => {
    const lines: string[] = [];
    logScreenError("list", new Error("x".repeat(100_000)), null, (l) => lines.push(l));
    expect(lines[0]!.length).toBeLessThan(17 * 1024);
    expect(lines[0]).toMatch(/\[cut\]$/);
  });
});
