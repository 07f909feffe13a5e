import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Autosaver, fingerprint, pushIntervalMs, saveDelayMs, type Snapshot } from "./autosave";
import { matchFromRule } from "./from-rules";
import { normaliseSignature, swapSignature, type DocNode } from "./signature";
import { tabLabel } from "./tab-label";

const a = (email: string, name = "") => ({ name, email });

describe("autosave", () => {
  let state: Snapshot;
  const loaded: Snapshot = { to: [a("ana@x.org", "Ana")], cc: [], bcc: [], subject: "Hi", html: "<p>one</p>" };
  beforeEach(() => {
    vi.useFakeTimers();
    state = { ...loaded };
  });
  afterEach(() => vi.useRealTimers());

  function saver(save: (s: Snapshot) => Promise<unknown> = async () => null, edited = false) {
    const calls = { save: [] as Snapshot[], push: 0, statuses: [] as unknown[] };
    const s = new Autosaver(
      {
        read: () => state,
        save: async (snap) => {
          calls.save.push(snap);
          return (await save(snap)) as null;
        },
        push: async () => {
          calls.push++;
        },
        onStatus: (st) => calls.statuses.push(st),
      },
      loaded,
      edited,
    );
    return { s, calls };
  }

  it("saves once after the pause that follows the last of several edits", async () => {
    const { s, calls } = saver();
    state = { ...state, html: "<p>on</p>" };
    s.changed();
    await vi.advanceTimersByTimeAsync(1000);
    state = { ...state, html: "<p>onex</p>" };
    s.changed();
    await vi.advanceTimersByTimeAsync(saveDelayMs - 1);
    expect(calls.save).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.save.map((c) => c.html)).toEqual(["<p>onex</p>"]);
  });

  it("does not save an edit that restores the saved text, and compares with the last save", async () => {
    const { s, calls } = saver();
    state = { ...state, subject: "Hi!" };
    s.changed();
    state = { ...state, subject: "Hi" };
    s.changed();
    await vi.advanceTimersByTimeAsync(saveDelayMs * 2);
    expect(calls.save).toHaveLength(0);
    state = { ...state, subject: "Hello" };
    s.changed();
    await vi.advanceTimersByTimeAsync(saveDelayMs);
    state = { ...state, to: [a("ana@x.org", "Ana")] };
    s.changed();
    await vi.advanceTimersByTimeAsync(saveDelayMs);
    expect(calls.save.map((c) => c.subject)).toEqual(["Hello"]);
  });

  it("shows a failed save and tries again after the pause without a further edit", async () => {
    let fail = true;
    const { s, calls } = saver(async () => {
      if (fail) throw new Error("disk full");
      return null;
    });
    state = { ...state, html: "<p>kept</p>" };
    s.changed();
    await vi.advanceTimersByTimeAsync(saveDelayMs);
    expect(calls.statuses.at(-1)).toMatchObject({ failed: true, saving: false, savedAt: null });
    fail = false;
    await vi.advanceTimersByTimeAsync(saveDelayMs);
    expect(calls.save.map((c) => c.html)).toEqual(["<p>kept</p>", "<p>kept</p>"]);
    expect(calls.statuses.at(-1)).toMatchObject({ failed: false, saving: false });
    await vi.advanceTimersByTimeAsync(saveDelayMs * 3);
    expect(calls.save).toHaveLength(2);
  });

  it("flushes at once whatever the fingerprint, and a failed flush rejects", async () => {
    const { s, calls } = saver(async (snap) => {
      if (snap.subject === "bad") throw new Error("no");
      return null;
    });
    state = { ...state, html: "<p>x</p>" };
    s.changed();
    await s.flush();
    await vi.advanceTimersByTimeAsync(saveDelayMs * 2);
    expect(calls.save).toHaveLength(1);
    await s.flush();
    expect(calls.save).toHaveLength(2);
    state = { ...state, subject: "bad" };
    await expect(s.flush()).rejects.toThrow("no");
  });

  it("pushes every half minute once edited, and stops when disposed", async () => {
    const { s, calls } = saver();
    await vi.advanceTimersByTimeAsync(pushIntervalMs * 2);
    expect(calls.push).toBe(0);
    s.changed();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls.push).toBe(2);
    s.dispose();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls.push).toBe(2);
  });

  it("joins the fields with NUL and formats addresses as text", () => {
    expect(fingerprint({ to: [a("b@x", "B C")], cc: [], bcc: [a("d@x")], subject: "s", html: "h" })).toBe('"B C" <b@x>\0\0d@x\0s\0h');
  });
});

describe("from-account rules", () => {
  const rules = [
    { pattern: "x.org", account_id: "work" },
    { pattern: "boss@x.org", account_id: "home" },
    { pattern: "y.net", account_id: "other" },
  ];
  it.each([
    ["a whole address beats its domain", [a("Boss@X.org ")], "home"],
    ["the domain after the last at sign", [a("ana@x.org")], "work"],
    ["the first address with a rule decides", [a("z@none.com"), a("q@y.net"), a("boss@x.org")], "other"],
    ["no at sign is skipped", [a("x.org"), a("q@y.net")], "other"],
    ["a leading at sign is skipped", [a("@x.org")], null],
    ["no rule", [a("ana@elsewhere.com")], null],
  ])("%s", (_, to, account) => {
    expect(matchFromRule(to, rules)?.rule.account_id ?? null).toBe(account);
  });
});

describe("signature swap", () => {
  const p = (...content: DocNode[]): DocNode => (content.length ? { type: "paragraph", content } : { type: "paragraph" });
  const t = (text: string): DocNode => ({ type: "text", text });
  const br: DocNode = { type: "hardBreak" };
  const doc = (...content: DocNode[]): DocNode => ({ type: "doc", content });

  it("normalises line ends, inner blanks and outer space", () => {
    expect(normaliseSignature("  Ana   B\r\n  Firm \r\n")).toBe("Ana B\nFirm");
  });

  it.each<[string, DocNode, string, string, DocNode | null]>([
    ["same text after normalising", doc(p(t("hi"))), "Ana\nFirm", " Ana \r\nFirm", null],
    ["no old signature fills an empty body", doc(p(), p()), "", "Ana\nFirm", doc(p(), p(t("Ana"), br, t("Firm")))],
    ["no old signature leaves a written body", doc(p(t("hello"))), "", "Ana", null],
    ["replaces the matching paragraph", doc(p(t("hi")), p(t("Ana  "), br, t("Firm"))), "Ana\nFirm", "Bo", doc(p(t("hi")), p(t("Bo")))],
    ["an edited old signature stays", doc(p(t("hi")), p(t("Ana"), br, t("Firm Ltd"))), "Ana\nFirm", "Bo", null],
    ["a paragraph with more than text is not a match", doc(p({ type: "image" }, t("Ana"))), "Ana", "Bo", null],
    ["an empty new signature deletes it", doc(p(t("hi")), p(t("Ana"))), "Ana", "", doc(p(t("hi")))],
    ["deleting the only block keeps an empty paragraph", doc(p(t("Ana"))), "Ana", "", doc(p())],
  ])("%s", (_, body, before, after, expected) => {
    expect(swapSignature(body, before, after)).toEqual(expected);
  });
});

describe("tab labels", () => {
  const draft = (over: Partial<{ subject: string; to: { name: string; email: string }[]; text: string }>) => ({
    subject: "",
    to: [],
    text: "",
    ...over,
  });
  it.each([
    ["the trimmed subject", draft({ subject: "  Plans ", to: [a("x@y")] }), "", "Plans", false],
    ["the first recipient's name", draft({ to: [a("x@y", " Ana ")] }), "", "To: Ana", false],
    ["the email and the count of the rest", draft({ to: [a("x@y"), a("z@y"), a("w@y")] }), "", "To: x@y +2", false],
    ["the text without the signature", draft({ text: "Hello\n\n there\n--\nAna  B" }), "Ana B", "Hello there --", false],
    ["only a signature is empty", draft({ text: "\n\nAna\nB" }), "Ana B", "Empty message", true],
  ])("%s", (_, d, sig, text, empty) => {
    expect(tabLabel(d, sig)).toEqual({ text, empty });
  });
});
