import { describe, expect, it } from "vitest";
import { capText, comboText, findCommand, hintText, isPressed, isStrayKey, sheetRows, shortcuts, type CommandId, type KeyPress } from "./shortcuts";
import { stepRow, stepUnread, type ShownRow } from "./shown-list";

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  code: /^[a-z]$/i.test(key) ? `Key${key.toUpperCase()}` : "",
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe("key matching", () => {
  it.each([
    [press("j"), "next"],
    [press("J", { shiftKey: true }), null],
    [press("n"), "nextUnread"],
    [press("N", { shiftKey: true }), "previousUnread"],
    [press("?", { shiftKey: true }), "sheet"],
    [press("?", { shiftKey: true, ctrlKey: true }), null],
    [press("/"), "search"],
    [press("ArrowDown"), "next"],
    [press("ArrowDown", { shiftKey: true }), null],
    [press("Delete"), "delete"],
    [press("e", { altKey: true }), null],
    [press("k", { ctrlKey: true }), "palette"],
    [press("K", { ctrlKey: true, shiftKey: true }), null],
    [press("r", { ctrlKey: true }), "reply"],
    [press("R", { ctrlKey: true, shiftKey: true }), "replyAll"],
    [press("N", { ctrlKey: true, shiftKey: true }), "refreshAll"],
    // Alt changes the character on some layouts: the physical key counts.
    [{ ...press("†", { ctrlKey: true, altKey: true }), code: "KeyT" }, "markAllRead"],
    [press("A", { ctrlKey: true, shiftKey: true }), "markAllRead"],
    [press("f", { ctrlKey: true, altKey: true }), "search"],
    [press("Z", { ctrlKey: true, shiftKey: true }), "redo"],
    [press("b", { ctrlKey: true }), "sidebar"],
    [press("b", { ctrlKey: true, metaKey: true }), "sidebar"],
    [press(",", { ctrlKey: true }), "settings"],
    [press("[", { ctrlKey: true }), "back"],
    // Handled by the conversation and the composer themselves.
    [press("f", { ctrlKey: true }), null],
    [press("s", { ctrlKey: true }), null],
  ])("%j → %s", (e, id) => {
    expect(findCommand(e)?.shortcut.id ?? null).toBe(id);
  });

  // The keys a screen handles itself, as the find bar asks them.
  it.each([
    [press("f", { ctrlKey: true }), "find"],
    [press("F", { ctrlKey: true }), "find"],
    [press("f", { metaKey: true }), "find"],
    [press("f", { ctrlKey: true, shiftKey: true }), null],
    [press("f", { ctrlKey: true, altKey: true }), null],
    [press("g", { ctrlKey: true }), "findNext"],
    [press("G", { ctrlKey: true, shiftKey: true }), "findPrevious"],
    [press("g", { ctrlKey: true, altKey: true }), null],
    [press("Enter"), "findBoxNext"],
    [press("Enter", { shiftKey: true }), "findBoxPrevious"],
    [press("Escape"), "closeFind"],
  ])("own key %j → %s", (e, id) => {
    const own: CommandId[] = ["find", "findNext", "findPrevious", "findBoxNext", "findBoxPrevious", "closeFind"];
    expect(own.filter((x) => isPressed(x, e))).toEqual(id ? [id] : []);
  });

  it.each([
    [press("x"), true],
    [press("X", { shiftKey: true }), true],
    [press(" "), false],
    [press("x", { ctrlKey: true }), false],
    [press("Tab"), false],
  ])("stray %j → %s", (e, stray) => {
    expect(isStrayKey(e)).toBe(stray);
  });

  it("shows every binding of a sheet row, with Linux key names", () => {
    expect(sheetRows("Navigate").find((r) => r.label === "Search")?.keys).toEqual(["/", "Ctrl+Alt+F"]);
    expect(sheetRows("Message").find((r) => r.label === "Reply all")?.keys).toEqual(["A", "Ctrl+Shift+R"]);
    expect(sheetRows("Message").find((r) => r.label === "Delete")?.keys).toEqual(["Backspace"]);
    expect(sheetRows("Mail").find((r) => r.label === "Mark all as read")?.keys).toEqual(["Ctrl+Alt+T", "Ctrl+Shift+A"]);
    expect(comboText({ key: "n", shift: true })).toBe("Shift+N");
  });

  it("binds no key press to two of the page's commands", () => {
    const seen = new Map<string, string>();
    for (const s of shortcuts.filter((x) => x.handler === "page")) {
      for (const c of s.combos) {
        const text = comboText(c);
        expect(seen.get(text), text).toBeUndefined();
        seen.set(text, s.id);
      }
    }
  });
});

describe("the composer's own keys", () => {
  it.each([
    [press("Enter", { ctrlKey: true }), "send"],
    [press("Enter", { metaKey: true }), "send"],
    [press("Enter", { ctrlKey: true, shiftKey: true }), null],
    [press("Enter"), null],
    [press("D", { ctrlKey: true, shiftKey: true }), "send"],
    [press("d", { ctrlKey: true }), null],
    [press("s", { ctrlKey: true }), "saveDraft"],
    // A Cyrillic layout types another letter on the S key.
    [{ ...press("ы", { ctrlKey: true }), code: "KeyS" }, "saveDraft"],
    [press("S", { ctrlKey: true, shiftKey: true }), null],
    [press("s", { ctrlKey: true, altKey: true }), null],
    [press("Escape"), "closeComposer"],
  ] as const)("%j → %s", (e, id) => {
    const ids = (["send", "saveDraft", "closeComposer"] as const).filter((c) => isPressed(c, e));
    expect(ids).toEqual(id ? [id] : []);
  });

  it("leaves them to the composer, and shows them from the table", () => {
    expect(findCommand(press("Enter", { ctrlKey: true }))).toBeNull();
    expect(findCommand(press("Escape"))).toBeNull();
    expect(hintText("send")).toBe("Ctrl+Enter");
    expect(capText("send")).toBe("Ctrl+↵");
    expect(hintText("saveDraft")).toBe("Ctrl+S");
    expect(sheetRows("Composer").map((r) => r.label)).toEqual(["Send", "Save as draft"]);
  });
});

const rows = (spec: string): ShownRow[] => [...spec].map((c, i) => ({ id: `t${i}`, unread: c === "u" }));

describe("moving through the list", () => {
  it.each([
    ["....", undefined, 1, "t0"],
    ["....", undefined, -1, "t3"],
    ["....", "t1", 1, "t2"],
    ["....", "t0", -1, null],
    ["....", "t3", 1, null],
    ["", undefined, 1, null],
  ] as const)("%s from %s by %d → %s", (spec, from, dir, to) => {
    expect(stepRow(rows(spec), from, dir)).toBe(to);
  });

  it.each([
    [".u.u", undefined, 1, "t1"],
    [".u.u", undefined, -1, "t3"],
    [".u.u", "t3", 1, "t1"],
    [".u.u", "t1", -1, "t3"],
    ["u...", "t0", 1, null],
    ["....", "t1", 1, null],
  ] as const)("unread in %s from %s by %d → %s", (spec, from, dir, to) => {
    expect(stepUnread(rows(spec), from, dir)).toBe(to);
  });
});
