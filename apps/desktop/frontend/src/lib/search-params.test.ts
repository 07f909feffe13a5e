import { describe, expect, it } from "vitest";
import { draftsRuleApplies, keepDialogs, routeSearchText, validateAppSearch, type AppSearch } from "./search-params";

describe("search parameters", () => {
  it.each<[string, Record<string, unknown>, AppSearch]>([
    ["every tab of settings", { settings: "ai" }, { settings: "ai" }],
    ["an unknown tab", { settings: "agents" }, {}],
    ["compose with any text", { compose: "d_123" }, { compose: "d_123" }],
    ["compose that is not text", { compose: 123 }, {}],
    ["a query", { q: "invoice" }, { q: "invoice" }],
    ["an empty query", { q: "" }, {}],
    ["scope folder", { scope: "folder" }, { scope: "folder" }],
    ["scope everywhere", { scope: "everywhere" }, { scope: "everywhere" }],
    ["scope of another folder", { scope: "other:f_9" }, { scope: "other:f_9" }],
    ["scope other: with nothing after the colon", { scope: "other:" }, {}],
    ["an unknown scope", { scope: "inbox" }, {}],
    ["field from", { field: "from" }, { field: "from" }],
    ["field body", { field: "body" }, { field: "body" }],
    ["field all, the default", { field: "all" }, {}],
    ["a person", { person: "Ann" }, { person: "Ann" }],
    ["an empty person", { person: "" }, {}],
    ["unread true", { unread: true }, { unread: true }],
    ["unread false", { unread: false }, {}],
    ["unread as text", { unread: "true" }, {}],
    ["an unknown name", { tab: "x", foo: 1 }, {}],
    [
      "everything at once",
      { settings: "network", compose: "d", q: "a", scope: "folder", field: "to", person: "b", unread: true, x: 1 },
      { settings: "network", compose: "d", q: "a", scope: "folder", field: "to", person: "b", unread: true },
    ],
  ])("%s", (_, raw, expected) => {
    expect(validateAppSearch(raw)).toEqual(expected);
  });

  it("keeps only the dialogs across a redirect", () => {
    expect(keepDialogs({ settings: "general", compose: "d", q: "a", unread: true })).toEqual({
      settings: "general",
      compose: "d",
    });
  });
});

describe("the Drafts rule", () => {
  const drafts = { id: "f_d", role: "drafts" };
  it.each<[string, { id: string; role: string } | undefined, AppSearch, boolean]>([
    ["a drafts folder without search", drafts, {}, true],
    ["a drafts folder searched everywhere (the default scope)", drafts, { q: "x" }, false],
    ["a drafts folder searched within it", drafts, { q: "x", scope: "folder" }, true],
    ["a drafts folder searched by its own id", drafts, { q: "x", scope: "other:f_d" }, true],
    ["a drafts folder searched in another folder", drafts, { q: "x", scope: "other:f_z" }, false],
    ["a person search is a search", drafts, { field: "from", person: "ann" }, false],
    ["a person without from/to is no search", drafts, { field: "subject", person: "ann" }, true],
    ["an inbox", { id: "f_i", role: "inbox" }, {}, false],
    ["no folder (All Inboxes)", undefined, {}, false],
  ])("%s", (_, folder, search, expected) => {
    expect(draftsRuleApplies(folder, search)).toBe(expected);
  });
});

it.each([
  ["the route's search before the address's query", "?settings=%22ai%22?token=abc", "?token=abc", "?settings=%22ai%22"],
  ["only the address's query", "?token=abc", "?token=abc", ""],
  ["no address query", "?q=hello", "", "?q=hello"],
  ["a search that only looks alike", "?q=x", "?q=x&y", "?q=x"],
])("the route's search text: %s", (_name, text, addressQuery, want) => {
  expect(routeSearchText(text, addressQuery)).toBe(want);
});
