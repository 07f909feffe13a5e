import { describe, expect, it } from "vitest";
import { readSidebarCookie } from "./sidebar-open";

describe("the sidebar's kept state", () => {
  it.each([
    ["", true],
    ["sidebar_state=false", false],
    ["a=1; sidebar_state=false; b=2", false],
    ["sidebar_state=true", true],
    ["other_sidebar_state=false", true],
  ])("%j → open %s", (cookie, open) => {
    expect(readSidebarCookie(cookie)).toBe(open);
  });
});
