// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { isTextField } from "./key-context";

function input(type: string): HTMLInputElement {
  const el = document.createElement("input");
  el.type = type;
  return el;
}

describe("isTextField", () => {
  // Pickers take no typing for the page's keys; the find bar's Escape counts
  // them as fields.
  it.each([
    ["text", true, true],
    ["search", true, true],
    ["checkbox", false, false],
    ["button", false, false],
    ["range", false, true],
    ["color", false, true],
    ["file", false, true],
  ])("an input of type %s: %s, with pickers %s", (type, plain, pickers) => {
    expect(isTextField(input(type))).toBe(plain);
    expect(isTextField(input(type), { pickers: true })).toBe(pickers);
  });

  it("counts text areas and editable elements, and nothing when no element has the focus", () => {
    const editable = document.createElement("div");
    editable.contentEditable = "true";
    document.body.append(editable);
    expect([isTextField(document.createElement("textarea")), isTextField(editable), isTextField(null)]).toEqual([true, true, false]);
    editable.remove();
  });
});
