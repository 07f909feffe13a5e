// @vitest-environment happy-dom
// A composer opens on its draft in the key's own turn; the address names
// the draft after that frame, so a reload or a move back still finds it,
// unless the composer closed before.
import { act } from "react";
import { afterEach, expect, it } from "vitest";
import { mountApp, unmountApp } from "@/testing/mount-app";
import { composeStore, type DraftRecord } from "../lib/compose-state";
import { toasts } from "@/features/actions";
import { registerStepAside, reopenUndoneDraft } from "../lib/compose-start";

const draft: DraftRecord = {
  id: "d_open",
  account_id: "a_1",
  to: [{ name: "", email: "bob@example.test" }],
  cc: [],
  bcc: [],
  subject: "Re: lunch",
  html: "<p></p>",
  text: "",
  attachments: [],
};

afterEach(() => {
  unmountApp();
  composeStore.open(null);
  composeStore.forget(draft.id);
});

const frame = () => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
const dialog = () => document.querySelector('[role="dialog"]');

it.each([
  ["stays", false, "d_open"],
  ["closes before the address follows", true, undefined],
])("a composer that %s", async (_, closeAtOnce, addressed) => {
  const app = await mountApp("/inbox");
  await act(async () => reopenUndoneDraft(draft));
  expect(dialog()?.textContent).toContain("New message");
  expect((app.router.state.location.search as { compose?: string }).compose).toBeUndefined();
  if (closeAtOnce) {
    const close = document.querySelector<HTMLButtonElement>('[aria-label="Close"]');
    await act(async () => close?.click());
    expect(dialog()).toBeNull();
  }
  await act(frame);
  await act(frame);
  expect((app.router.state.location.search as { compose?: string }).compose).toBe(addressed);
  expect(dialog() !== null).toBe(!closeAtOnce);
  expect(composeStore.get().opening).toBeNull();
});

// Focus that moves outside the dialog (the list handing its focus to the
// row it selects, a frame taking it) is no click outside: the composer
// stays, and so does the draft it shows.
it("a composer stays when the focus moves outside it", async () => {
  await mountApp("/inbox");
  await act(async () => reopenUndoneDraft(draft));
  await act(frame);
  await act(frame);
  const outside = document.createElement("button");
  document.body.append(outside);
  await act(async () => outside.focus());
  await act(frame);
  outside.remove();
  expect(dialog()?.textContent).toContain("New message");
});

// A composer that cannot step aside (it is sending or saving) keeps the
// window; the draft asked for is not opened unseen, and the refusal says so.
it("an open the open composer refuses says so", async () => {
  await mountApp("/inbox");
  const unregister = registerStepAside(() => Promise.resolve(false));
  try {
    await act(async () => reopenUndoneDraft(draft));
    await act(frame);
  } finally {
    unregister();
  }
  expect(dialog()).toBeNull();
  expect(toasts.get()?.message).toBe("The open message is still busy. Try again in a moment.");
});
