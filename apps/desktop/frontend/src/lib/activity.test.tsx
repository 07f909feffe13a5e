// @vitest-environment happy-dom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { fakeShell } from "@/testing/fake-shell";
import { useActivitySnapshot } from "./activity";
import { setShellForTesting } from "./bridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function Probe() {
  const snapshot = useActivitySnapshot();
  return <p>{snapshot ? snapshot.last_synced_at : "none"}</p>;
}

async function render() {
  const container = document.createElement("div");
  const root = createRoot(container);
  await act(async () => root.render(<Probe />));
  return { container, root };
}

afterEach(() => setShellForTesting(null));

describe("the activity snapshot", () => {
  it("takes the first answer when no event came before it, then each event", async () => {
    const fake = fakeShell(() => ({ last_synced_at: "first" }));
    setShellForTesting(fake.shell);
    const { container, root } = await render();
    expect(container.textContent).toBe("first");
    await act(async () => fake.emit("activity:changed", { last_synced_at: "event" }));
    expect(container.textContent).toBe("event");
    act(() => root.unmount());
  });

  it("keeps an event that arrived before the first answer", async () => {
    let answer!: (value: unknown) => void;
    const fake = fakeShell(() => new Promise((resolve) => (answer = resolve)));
    setShellForTesting(fake.shell);
    const { container, root } = await render();
    await act(async () => fake.emit("activity:changed", { last_synced_at: "event" }));
    await act(async () => answer({ last_synced_at: "stale" }));
    expect(container.textContent).toBe("event");
    act(() => root.unmount());
  });
});
