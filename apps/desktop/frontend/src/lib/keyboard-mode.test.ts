// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { keyboardModeClass, watchKeyboardMode } from "./keyboard-mode";

const on = () => document.documentElement.classList.contains(keyboardModeClass);
const key = (target: EventTarget = document.body) => target.dispatchEvent(new KeyboardEvent("keydown", { key: "j", bubbles: true }));
const move = (x: number, y: number) => window.dispatchEvent(new MouseEvent("mousemove", { screenX: x, screenY: y }));

describe("keyboard mode", () => {
  let stop = () => {};
  afterEach(() => {
    stop();
    document.body.innerHTML = "";
  });

  it("starts on a key outside a text field and ends only when the pointer moves", () => {
    stop = watchKeyboardMode();
    move(10, 10);
    key();
    expect(on()).toBe(true);
    // The list scrolled under a resting pointer.
    move(10, 10);
    expect(on()).toBe(true);
    move(11, 10);
    expect(on()).toBe(false);
  });

  it.each([
    ["an input", () => document.createElement("input")],
    ["a text area", () => document.createElement("textarea")],
  ])("is not started by typing in %s", (_, make) => {
    stop = watchKeyboardMode();
    const field = make();
    document.body.append(field);
    field.focus();
    key(field);
    expect(on()).toBe(false);
  });

  it("a button or a checkbox with focus still starts it", () => {
    stop = watchKeyboardMode();
    const box = Object.assign(document.createElement("input"), { type: "checkbox" });
    document.body.append(box);
    box.focus();
    key(box);
    expect(on()).toBe(true);
  });
});
