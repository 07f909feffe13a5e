// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { currentEngine, toasts } from "@/features/actions";
import { mountApp, unmountApp } from "@/testing/mount-app";

const row = { id: "t_1", account_id: "a1", subject: "Plans", participants: "Bea", last_message_at: "2026-12-01T09:00:00Z", message_count: 1, unread: false };
const detail = {
  thread: { id: "t_1", account_id: "a1", subject: "Plans", message_count: 1, unread: false },
  messages: [
    {
      message: { id: "m_1", account_id: "a1", from: [{ name: "Bea", email: "bea@example.com" }], to: [], cc: [], subject: "Plans", date: "2026-12-01T09:00:00Z", snippet: "" },
      body: { html: "", text: "Hello" },
      attachments: [],
      is_draft: false,
    },
  ],
};

afterEach(unmountApp);

describe("the conversation toolbar", () => {
  it("shows which move is running and holds the other actions until it ends", async () => {
    const app = await mountApp("/inbox/t_1", {
      answer: (method) => (method === "Threads.List" ? [row] : method === "Threads.Get" ? detail : null),
    });
    await act(() => app.queryClient.refetchQueries());
    const toolbar = () => app.container.querySelector('[role="toolbar"][aria-label="Conversation actions"]')!;
    const button = (name: string) => toolbar().querySelector<HTMLButtonElement>(`button[aria-label="${name}"]`)!;
    const state = () =>
      ["Archive", "Delete", "Snooze", "Mark unread", "Reply"].map((n) => `${n}${button(n).disabled ? " disabled" : ""}${button(n).getAttribute("aria-busy") ? " busy" : ""}`);
    expect(state()).toEqual(["Archive", "Delete", "Snooze", "Mark unread", "Reply"]);

    for (const [kind, want] of [
      ["archive", ["Archive disabled busy", "Delete disabled", "Snooze disabled", "Mark unread disabled", "Reply"]],
      ["trash", ["Archive disabled", "Delete disabled busy", "Snooze disabled", "Mark unread disabled", "Reply"]],
    ] as const) {
      let end = () => {};
      act(() => {
        end = currentEngine()!.moves.start("t_1", kind);
      });
      expect(state()).toEqual(want);
      act(() => end());
      expect(state()).toEqual(["Archive", "Delete", "Snooze", "Mark unread", "Reply"]);
    }
  });
});

describe("starting a reply or forward", () => {
  it.each([
    ["Reply", "Compose.StartReply", "Couldn't start the reply. Try again."],
    ["Reply all", "Compose.StartReply", "Couldn't start the reply. Try again."],
    ["Forward", "Compose.StartForward", "Couldn't start the forward. Try again."],
  ])("says so when %s cannot start, and opens no composer", async (label, method, notice) => {
    const app = await mountApp("/inbox/t_1", {
      answer: (called) => {
        if (called === method) throw new Error("secret: not found");
        return called === "Threads.List" ? [row] : called === "Threads.Get" ? detail : null;
      },
    });
    await act(() => app.queryClient.refetchQueries());
    const button = app.container.querySelector<HTMLButtonElement>(`[role="toolbar"] button[aria-label="${label}"]`)!;
    await act(async () => button.click());
    expect(app.calls.some((c) => c.method === method)).toBe(true);
    expect(toasts.get()?.message).toBe(notice);
    expect(app.router.state.location.search).not.toHaveProperty("compose");
  });
});

describe("the find keys", () => {
  it("open the find bar, step through the matches and close it, leaving Escape to another field", async () => {
    const hello = { ...detail, messages: [{ ...detail.messages[0]!, body: { html: "", text: "Hello, hello" } }] };
    const app = await mountApp("/inbox/t_1", {
      answer: (method) => (method === "Threads.List" ? [row] : method === "Threads.Get" ? hello : null),
    });
    await act(() => app.queryClient.refetchQueries());
    const key = (target: EventTarget, key: string, mods: KeyboardEventInit = {}) =>
      act(() => void target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...mods })));
    const bar = () => app.container.querySelector<HTMLElement>("[data-find-bar]");
    const shown = () => bar()?.querySelector("[aria-live]")?.textContent;

    await key(document.body, "f", { ctrlKey: true, shiftKey: true });
    expect(bar()).toBeNull();
    await key(document.body, "f", { ctrlKey: true });
    const field = bar()!.querySelector("input")!;
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    await act(() => {
      setter.call(field, "hello");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(shown()).toBe("1 of 2");
    await key(field, "Enter");
    expect(shown()).toBe("2 of 2");
    await key(field, "Enter", { shiftKey: true });
    expect(shown()).toBe("1 of 2");
    await key(document.body, "g", { ctrlKey: true });
    expect(shown()).toBe("2 of 2");
    await key(document.body, "G", { ctrlKey: true, shiftKey: true });
    expect(shown()).toBe("1 of 2");

    // A slider elsewhere keeps its Escape; the bar stays.
    const slider = document.createElement("input");
    slider.type = "range";
    document.body.append(slider);
    slider.focus();
    await key(slider, "Escape");
    expect(bar()).not.toBeNull();
    slider.remove();
    await key(field, "Escape");
    expect(bar()).toBeNull();
  });
});
