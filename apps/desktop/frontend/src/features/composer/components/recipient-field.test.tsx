// @vitest-environment happy-dom
import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { setShellForTesting } from "@/lib/bridge";
import { fakeShell } from "@/testing/fake-shell";
import type { Address } from "../lib/addresses";
import { RecipientField, suggestDelayMs } from "./recipient-field";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let answers: ((value: unknown) => void)[] = [];

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  setShellForTesting(null);
  vi.useRealTimers();
});

function mount(initial: Address[] = [], moved?: (a: Address) => void) {
  answers = [];
  const fake = fakeShell((method) =>
    method === "Contacts.Suggest" ? new Promise((resolve) => answers.push(resolve)) : null,
  );
  setShellForTesting(fake.shell);
  const seen: { value: Address[] } = { value: initial };
  function Host() {
    const [value, setValue] = useState(initial);
    seen.value = value;
    return (
      <RecipientField
        label="To"
        value={value}
        onChange={setValue}
        accountId="acc1"
        moveTargets={moved ? [{ label: "Cc", move: moved }] : []}
      />
    );
  }
  const container = document.createElement("div");
  document.body.append(container);
  act(() => {
    root = createRoot(container);
    root.render(<Host />);
  });
  const input = container.querySelector("input") as HTMLInputElement;
  act(() => input.focus());
  return { fake, seen, input, container };
}

function type(input: HTMLInputElement, text: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

function key(input: HTMLInputElement, name: string, extra: KeyboardEventInit = {}) {
  act(() => {
    input.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true, ...extra }));
  });
}

const options = () => [...document.querySelectorAll('[role="option"]')].map((o) => o.textContent);
const chips = () => [...document.querySelectorAll('button[aria-label^="Remove "]')].map((b) => b.getAttribute("aria-label"));

it("turns typed text into chips at a comma, Enter and blur, once per email", () => {
  const { seen, input } = mount([{ name: "Bo", email: "bo@example.com" }]);
  type(input, "Ana <ana");
  type(input, "Ana <ana,");
  expect(seen.value.map((a) => a.email)).toEqual(["bo@example.com", "Ana <ana"]);
  expect(input.value).toBe("");
  // A quoted comma is part of the name, not the end of the address.
  type(input, '"Lima, Ana" <ana@example.com>');
  expect(seen.value).toHaveLength(2);
  key(input, "Enter");
  expect(seen.value[2]).toEqual({ name: "Lima, Ana", email: "ana@example.com" });
  // Empty brackets and a duplicate (ignoring case) add nothing but clear the input.
  type(input, "<>");
  key(input, "Enter");
  type(input, "BO@example.com");
  act(() => input.blur());
  expect(seen.value).toHaveLength(3);
  expect(input.value).toBe("");
  // Backspace in the empty input takes the last chip; with Ctrl it does not.
  act(() => input.focus());
  key(input, "Backspace", { ctrlKey: true });
  expect(seen.value).toHaveLength(3);
  key(input, "Backspace");
  expect(seen.value.map((a) => a.email)).toEqual(["bo@example.com", "Ana <ana"]);
  expect(chips()).toEqual(["Remove bo@example.com", "Remove Ana <ana"]);
});

it("asks for suggestions after the pause, drops stale answers and known addresses, and takes the highlighted one", async () => {
  const { fake, seen, input } = mount([{ name: "", email: "bo@example.com" }]);
  type(input, "a");
  type(input, "an");
  act(() => vi.advanceTimersByTime(suggestDelayMs - 1));
  expect(fake.calls.filter((c) => c.method === "Contacts.Suggest")).toHaveLength(0);
  act(() => vi.advanceTimersByTime(1));
  type(input, "ana");
  act(() => vi.advanceTimersByTime(suggestDelayMs));
  const asked = fake.calls.filter((c) => c.method === "Contacts.Suggest");
  expect(asked.map((c) => c.args)).toEqual([
    ["acc1", "an", 8],
    ["acc1", "ana", 8],
  ]);
  const newer = [
    { name: "Ana", email: "ana@example.com" },
    { name: "", email: "BO@example.com" },
    { name: "Anabel", email: "anabel@example.com" },
  ];
  await act(async () => answers[1]!(newer));
  await act(async () => answers[0]!([{ name: "Old", email: "old@example.com" }]));
  expect(options()).toEqual(["Anaana@example.com", "Anabelanabel@example.com"]);
  // The highlight moves in a cycle: up from the first is the last.
  key(input, "ArrowUp");
  expect(document.querySelector('[aria-selected="true"]')?.textContent).toBe("Anabelanabel@example.com");
  key(input, "ArrowDown");
  expect(document.querySelector('[aria-selected="true"]')?.textContent).toBe("Anaana@example.com");
  // Ctrl+Backspace forgets the highlighted suggestion for good.
  key(input, "ArrowDown");
  key(input, "Backspace", { ctrlKey: true });
  expect(fake.calls.at(-1)).toEqual({ method: "Contacts.Hide", args: ["acc1", "anabel@example.com"] });
  expect(options()).toEqual(["Anaana@example.com"]);
  key(input, "Tab");
  expect(seen.value.at(-1)).toEqual({ name: "Ana", email: "ana@example.com" });
  expect(input.value).toBe("");
  expect(options()).toEqual([]);
  expect(document.activeElement).toBe(input);
});

it("closes the list on Escape without letting the key reach the dialog, and on a failed answer", async () => {
  const { input } = mount();
  const dialogHeard = vi.fn();
  document.addEventListener("keydown", dialogHeard, true);
  type(input, "an");
  act(() => vi.advanceTimersByTime(suggestDelayMs));
  await act(async () => answers[0]!([{ name: "", email: "ana@example.com" }]));
  expect(options()).toHaveLength(1);
  key(input, "Escape");
  expect(options()).toHaveLength(0);
  expect(dialogHeard).not.toHaveBeenCalled();
  key(input, "Escape");
  expect(dialogHeard).toHaveBeenCalledTimes(1);
  document.removeEventListener("keydown", dialogHeard, true);
  type(input, "ann");
  act(() => vi.advanceTimersByTime(suggestDelayMs));
  await act(async () => answers[1]!([{ name: "", email: "ann@example.com" }]));
  expect(options()).toHaveLength(1);
  type(input, "anna");
  act(() => vi.advanceTimersByTime(suggestDelayMs));
  expect(options()).toHaveLength(1);
  await act(async () => answers[2]!(Promise.reject("offline")));
  expect(options()).toHaveLength(0);
});

function menuItem(chip: string, item: string) {
  const trigger = [...document.querySelectorAll("button")].find((b) => b.textContent === chip) as HTMLButtonElement;
  act(() => {
    trigger.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, pointerType: "mouse" }));
  });
  const entry = [...document.querySelectorAll('[role="menuitem"]')].find((m) => m.textContent === item) as HTMLElement;
  act(() => entry.click());
}

it("edits a chip as text, keeping what was being typed, and moves one to another row", () => {
  const moved: Address[] = [];
  const { seen, input } = mount(
    [
      { name: "Lima, Ana", email: "ana@example.com" },
      { name: "", email: "bo@example.com" },
    ],
    (a) => moved.push(a),
  );
  type(input, "cy@example.com");
  menuItem("Lima, Ana", "Edit address");
  expect(seen.value.map((a) => a.email)).toEqual(["bo@example.com", "cy@example.com"]);
  expect(input.value).toBe('"Lima, Ana" <ana@example.com>');
  key(input, "Enter");
  expect(seen.value.at(-1)).toEqual({ name: "Lima, Ana", email: "ana@example.com" });
  menuItem("bo@example.com", "Move to Cc");
  expect(moved).toEqual([{ name: "", email: "bo@example.com" }]);
  expect(seen.value.map((a) => a.email)).toEqual(["cy@example.com", "ana@example.com"]);
});
