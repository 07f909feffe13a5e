// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, expect, it } from "vitest";
import { mountApp, unmountApp } from "@/testing/mount-app";

afterEach(unmountApp);

// The stored signature, and the reads of it the test holds back: a slow
// machine answers the read that follows a save only after the user has
// gone on typing.
function signatureStore(initial: string) {
  let stored = initial;
  const held: (() => void)[] = [];
  const saves: string[] = [];
  let hold = false;
  const answer = (method: string, args: unknown[]) => {
    if (method === "Settings.GetAccountSignature") {
      const now = stored;
      if (!hold) return now;
      return new Promise((resolve) => held.push(() => resolve(now)));
    }
    if (method === "Settings.SetSignature") {
      saves.push(args[1] as string);
      stored = args[1] as string;
      return "";
    }
    return undefined;
  };
  return {
    answer,
    saves,
    storeElsewhere: (text: string) => void (stored = text),
    holdReads: () => void (hold = true),
    releaseReads: async () => {
      hold = false;
      await act(async () => held.splice(0).forEach((r) => r()));
    },
  };
}

function type(field: HTMLTextAreaElement, text: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
  act(() => {
    field.focus();
    setter.call(field, text);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const flush = () => act(async () => new Promise((r) => setTimeout(r, 0)));

it("keeps what the user typed when the read after an earlier save lands late, and saves it on leaving", async () => {
  const store = signatureStore("Old");
  await mountApp("/inbox?settings=%22signatures%22", { answer: store.answer });
  await flush();
  const field = document.getElementById("signature-a1") as HTMLTextAreaElement;
  expect(field.value).toBe("Old");

  store.holdReads();
  type(field, "Best,\nAlex");
  act(() => field.blur());
  await flush();
  expect(store.saves).toEqual(["Best,\nAlex"]);

  // Back in the field before the page has read the saved text again.
  type(field, "Cheers");
  await store.releaseReads();
  await flush();
  expect(field.value).toBe("Cheers");

  act(() => field.blur());
  await flush();
  expect(store.saves).toEqual(["Best,\nAlex", "Cheers"]);
});

it("takes a text saved elsewhere while the field holds no edit of its own", async () => {
  const store = signatureStore("Old");
  const { queryClient } = await mountApp("/inbox?settings=%22signatures%22", { answer: store.answer });
  await flush();
  const field = document.getElementById("signature-a1") as HTMLTextAreaElement;
  store.storeElsewhere("From the agent");
  await act(() => queryClient.invalidateQueries({ queryKey: ["settings", "accountSignature"] }));
  await flush();
  expect(field.value).toBe("From the agent");
});

it("takes no text until the stored signature is read, so leaving the field never drops what was typed", async () => {
  const store = signatureStore("Old");
  store.holdReads();
  await mountApp("/inbox?settings=%22signatures%22", { answer: store.answer });
  await flush();
  const field = document.getElementById("signature-a1") as HTMLTextAreaElement;
  expect(field.disabled).toBe(true);
  await store.releaseReads();
  await flush();
  expect(field.disabled).toBe(false);
  expect(field.value).toBe("Old");
  type(field, "Cheers");
  act(() => field.blur());
  await flush();
  expect(store.saves).toEqual(["Cheers"]);
});
