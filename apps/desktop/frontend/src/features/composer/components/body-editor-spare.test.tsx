// @vitest-environment happy-dom
// The spare editor, made and warmed while the page is idle, opens on the
// draft's body alone: nothing it held before is in the body, in its undo
// history, or heard as an edit.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, expect, it, vi } from "vitest";
import { BodyChannel } from "../lib/body-channel";
import BodyEditor, { prepareSpareEditor } from "./body-editor";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

it("opens a taken spare on the draft's body alone", async () => {
  prepareSpareEditor();
  const body = "<p>Dear Bob</p><blockquote><p>Lunch?</p></blockquote><p>Ann</p>";
  const channel = new BodyChannel(body, () => {});
  const onChange = vi.fn();
  const container = document.createElement("div");
  document.body.append(container);
  await act(async () => {
    root = createRoot(container);
    root.render(
      <QueryClientProvider client={new QueryClient()}>
        <BodyEditor channel={channel} disabled={false} remoteImages={false} onChange={onChange} onFiles={() => {}} />
      </QueryClientProvider>,
    );
  });
  expect(channel.attached()).toBe(true);
  expect(channel.html()).toBe(body);
  const view = container.querySelector<HTMLElement>(".ProseMirror");
  await act(async () => {
    view?.dispatchEvent(new KeyboardEvent("keydown", { key: "z", ctrlKey: true, bubbles: true, cancelable: true }));
  });
  expect(channel.html()).toBe(body);
  expect(onChange).not.toHaveBeenCalled();
});
