// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { currentEngine } from "@/lib/actions";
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
