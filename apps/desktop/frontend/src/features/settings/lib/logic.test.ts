import { describe, expect, it } from "vitest";
import { configFromForm, filterRules, formFromConfig, mergeSuggestions, moveAccount, sharedSignatureSeed, updateCheckDue } from "./logic";

const now = Date.parse("2026-12-01T12:00:00Z");
const status = (state: string, lastSuccessAt = "") => ({ state, available: false, currentVersion: "1.0.0", latestVersion: "", lastSuccessAt });

describe("updateCheckDue", () => {
  it.each([
    ["nothing known yet", undefined, false, true],
    ["a development build", status("development"), false, false],
    ["a check the program runs", status("checking"), false, false],
    ["a check the page runs", status("current"), true, false],
    ["checked 59 minutes ago", status("current", "2026-12-01T11:01:00Z"), false, false],
    ["checked exactly an hour ago", status("current", "2026-12-01T11:00:00Z"), false, false],
    ["checked 61 minutes ago", status("available", "2026-12-01T10:59:00Z"), false, true],
    ["failed, never succeeded", status("failed"), false, true],
    ["an unreadable time", status("current", "yesterday"), false, true],
  ])("%s", (_name, s, running, want) => {
    expect(updateCheckDue(s, running, now)).toBe(want);
  });
});

describe("the network form", () => {
  it("starts from the defaults where the stored configuration is silent", () => {
    expect(formFromConfig({ mode: "" })).toEqual({ mode: "direct", socksHost: "127.0.0.1", socksPort: "1080", sshHost: "", sshPort: "22", sshUser: "" });
    expect(formFromConfig({ mode: "ssh", ssh_host: "h", ssh_port: 2222, ssh_user: "me" })).toMatchObject({ mode: "ssh", sshHost: "h", sshPort: "2222", sshUser: "me" });
  });

  it("trims hosts and users and sends a port that is not a number as 0", () => {
    const form = { mode: "ssh", socksHost: " 10.0.0.1 ", socksPort: "10a80", sshHost: " bastion ", sshPort: " 2222 ", sshUser: " me " };
    expect(configFromForm(form)).toEqual({ mode: "ssh", socks_host: "10.0.0.1", socks_port: 0, ssh_host: "bastion", ssh_port: 2222, ssh_user: "me" });
    expect(configFromForm({ ...form, sshPort: "-1" }).ssh_port).toBe(0);
  });
});

describe("account order", () => {
  it.each([
    ["the first up", 0, -1, ["a", "b", "c"]],
    ["the second up", 1, -1, ["b", "a", "c"]],
    ["the last down", 2, 1, ["a", "b", "c"]],
    ["the first down", 0, 1, ["b", "a", "c"]],
  ] as const)("moving %s", (_name, index, by, want) => {
    expect(moveAccount(["a", "b", "c"], index, by)).toEqual(want);
  });
});

it("seeds the shared signature from the first account with one", () => {
  expect(sharedSignatureSeed(["", "  ", "Ann\n--", "Bob"])).toBe("Ann\n--");
  expect(sharedSignatureSeed(["", ""])).toBeUndefined();
});

it("merges suggestions in account order without repeats or the typed text", () => {
  const lists = [[{ email: "ann@x.io" }, { email: "Bob@x.io" }], [{ email: "bob@X.io" }, { email: "ANN@x.io" }, { email: "cy@x.io" }], []];
  expect(mergeSuggestions(lists, "ann@x.io")).toEqual(["Bob@x.io", "cy@x.io"]);
  const many = [Array.from({ length: 9 }, (_, i) => ({ email: `p${i}@x.io` }))];
  expect(mergeSuggestions(many, "p")).toHaveLength(6);
});

it("finds rules by pattern or by their account's email", () => {
  const rules = [
    { pattern: "boss@corp.com", account_id: "a1" },
    { pattern: "example.org", account_id: "a2" },
  ];
  const emails: Record<string, string> = { a1: "me@work.com", a2: "Me@Home.net" };
  const emailOf = (id: string) => emails[id] ?? "";
  expect(filterRules(rules, "CORP", emailOf).map((r) => r.pattern)).toEqual(["boss@corp.com"]);
  expect(filterRules(rules, "home", emailOf).map((r) => r.pattern)).toEqual(["example.org"]);
  expect(filterRules(rules, "  ", emailOf)).toHaveLength(2);
});
