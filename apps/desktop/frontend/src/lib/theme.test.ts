// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import { applyTheme, readStoredTheme, resolvesDark, themeStorageKey } from "./theme";

describe("theme", () => {
  afterEach(() => window.localStorage.clear());

  it.each([
    ["dark", "dark"],
    ["light", "light"],
    ["system", "system"],
    ["Dark", "system"],
    ["", "system"],
    [null, "system"],
  ])("stored %s reads as %s", (stored, expected) => {
    if (stored !== null) window.localStorage.setItem(themeStorageKey, stored);
    expect(readStoredTheme()).toBe(expected);
  });

  it("reads as system when storage is missing or refuses access", () => {
    expect(readStoredTheme(() => null)).toBe("system");
    expect(
      readStoredTheme(() => {
        throw new DOMException("denied", "SecurityError");
      }),
    ).toBe("system");
  });

  it.each([
    ["dark", false, true],
    ["dark", true, true],
    ["light", true, false],
    ["system", true, true],
    ["system", false, false],
  ] as const)("%s with the system dark=%s applies dark=%s", (theme, systemDark, dark) => {
    expect(resolvesDark(theme, systemDark)).toBe(dark);
    const root = document.createElement("html");
    root.classList.add(dark ? "stale" : "dark");
    applyTheme(theme, root, systemDark);
    expect(root.classList.contains("dark")).toBe(dark);
    expect(root.style.colorScheme).toBe(dark ? "dark" : "light");
  });
});
