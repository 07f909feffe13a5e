// @vitest-environment happy-dom
import { act } from "react";
import { afterEach, expect, it } from "vitest";
import { mountApp, unmountApp } from "@/testing/mount-app";

const mount = (url: string) => mountApp(url);

afterEach(unmountApp);

it("opens on the tab the address names, rewrites it on a switch and drops it on close", async () => {
  const { router } = await mount("/inbox?settings=%22ai%22");
  const dialog = document.querySelector('[role="dialog"]');
  expect(dialog?.textContent).toContain("Let AI agents use Varlo");
  const network = [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent === "Network") as HTMLElement;
  await act(async () => {
    network.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 }));
  });
  expect(router.state.location.search).toEqual({ settings: "network" });
  const close = document.querySelector('[aria-label="Close"]') as HTMLElement;
  await act(async () => close.click());
  expect(router.state.location.search).toEqual({});
});
