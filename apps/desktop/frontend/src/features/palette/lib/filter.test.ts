import { describe, expect, it } from "vitest";
import { entryScore, folderWeight, rankEntries, wordFloor, wordScore, type Rankable } from "./filter";

const command = (value: string, keywords: string[] = []): Rankable => ({ value, keywords, kind: "command" });
const folder = (email: string, name: string): Rankable => ({
  value: `Open folder ${email} / ${name}`,
  keywords: [name, email, "Open folder"],
  kind: "folder",
});
const search: Rankable = { value: "Search mail for “x”", kind: "search" };

describe("palette matching", () => {
  it("scores an exact match 1, a folder's exact name 85 %, a scattered match lower", () => {
    expect(entryScore(command("Archive"), "archive")).toBe(1);
    expect(entryScore(folder("a@x.org", "Archive"), "archive")).toBeCloseTo(folderWeight);
    // "ace" is scattered through "Archive": a score, but under the floor.
    const scattered = wordScore("Archive", "ace", []);
    expect(scattered).toBeGreaterThan(0);
    expect(scattered).toBeLessThan(wordFloor);
    expect(entryScore(command("Archive"), "ace")).toBe(0);
    expect(entryScore(command("Archive"), "arc")).toBeLessThan(1);
  });

  it("hides an entry when any word falls under the floor, and multiplies the rest", () => {
    const reply = command("Reply all");
    const one = entryScore(reply, "rep");
    const two = entryScore(reply, "rep all");
    expect(one).toBeGreaterThan(0);
    expect(two).toBeGreaterThan(0);
    expect(two).toBeLessThan(one);
    expect(entryScore(reply, "rep zzz")).toBe(0);
  });

  it("finds entries by their extra words", () => {
    expect(entryScore(command("Keyboard shortcuts", ["Hotkeys", "Keys"]), "hotkeys")).toBe(1);
    expect(entryScore(command("Settings", ["Preferences"]), "pref")).toBeGreaterThan(wordFloor);
  });

  it("ranks commands above folders of the same name and keeps the search entry last", () => {
    const entries = [search, folder("a@x.org", "Archive"), command("Mark unread"), command("Archive")];
    expect(rankEntries(entries, "archive").map((e) => e.value)).toEqual([
      "Archive",
      "Open folder a@x.org / Archive",
      "Search mail for “x”",
    ]);
    expect(rankEntries(entries, "qqq").map((e) => e.kind)).toEqual(["search"]);
  });

  it("keeps the given order for blank text and for equal scores", () => {
    const entries = [command("Reply"), search, command("Forward"), folder("a@x.org", "Inbox")];
    expect(rankEntries(entries, "  ").map((e) => e.value)).toEqual(["Reply", "Forward", "Open folder a@x.org / Inbox", "Search mail for “x”"]);
    const twins = [folder("a@x.org", "Receipts"), folder("b@x.org", "Receipts")];
    expect(rankEntries(twins, "receipts")).toEqual(twins);
  });
});
