import { describe, expect, it } from "vitest";
import { caretBox } from "./caret";

describe("caretBox", () => {
  const origin = { left: 100, top: 50, scrollLeft: 0, scrollTop: 0 };
  it.each([
    ["a text position keeps its font's height", { left: 200, top: 80, bottom: 97 }, origin, 14, 1, { x: 99, y: 30, height: 17 }],
    ["scrolling adds to the place in the body", { left: 200, top: 80, bottom: 97 }, { ...origin, scrollLeft: 5, scrollTop: 300 }, 14, 1, { x: 104, y: 330, height: 17 }],
    ["a break as tall as the line gets a font-tall caret in its middle", { left: 120, top: 60, bottom: 100 }, origin, 20, 1, { x: 19, y: 18, height: 24 }],
    ["a flat box gets a font-tall caret from its top", { left: 120, top: 60, bottom: 60 }, origin, 10, 1, { x: 19, y: 10, height: 12 }],
    ["places land on whole device pixels", { left: 200.4, top: 80.3, bottom: 97.1 }, origin, 14, 2, { x: 99.5, y: 30.5, height: 17 }],
  ])("%s", (_name, at, o, fontSize, ratio, want) => {
    expect(caretBox(at, o, fontSize, ratio)).toEqual(want);
  });
});
