import { describe, expect, it } from "vitest";
import { committedSearch, parseSubmit, searchParams, searchRequest, type Field } from "./search-input";

describe("parseSubmit", () => {
  const cases: [string, string, Field, { query: string; person: string; field: Field }][] = [
    ['from:"Ann Lee" report', "", "all", { query: "report", person: "Ann Lee", field: "from" }],
    ['FROM : "Ann Lee"report  ', "", "all", { query: "report", person: "Ann Lee", field: "from" }],
    ['from:"Ann Lee', "", "all", { query: "", person: "Ann Lee", field: "from" }],
    ["to: bob@example.com budget q3", "", "all", { query: "budget q3", person: "bob@example.com", field: "to" }],
    ["to:ann", "", "subject", { query: "", person: "ann", field: "to" }],
    // Nothing after the colon: an ordinary query.
    ["to:", "", "all", { query: "to:", person: "", field: "all" }],
    ["  to:   ", "", "all", { query: "to:", person: "", field: "all" }],
    ["subject: launch plan", "Ann", "from", { query: "launch plan", person: "", field: "subject" }],
    ["Body:invoice", "", "all", { query: "invoice", person: "", field: "body" }],
    // Not a prefix: the person input and field stay as chosen.
    ["  report  ", " Ann ", "from", { query: "report", person: "Ann", field: "from" }],
    ["cc: ann", "", "all", { query: "cc: ann", person: "", field: "all" }],
    ["re: from:ann", "", "all", { query: "re: from:ann", person: "", field: "all" }],
  ];
  it.each(cases)("%j", (text, person, field, want) => {
    expect(parseSubmit(text, person, field)).toEqual(want);
  });
});

describe("search request and address", () => {
  it("takes the scope from the view and leaves defaults out of the address", () => {
    const inTrash = committedSearch({ q: "x" }, "trash");
    expect(inTrash.scope).toBe("folder");
    expect(searchRequest(inTrash, { kind: "folder", folderId: "f_tr" })).toMatchObject({ folder_id: "f_tr", all_inboxes: false });
    expect(searchParams(inTrash, "trash")).toEqual({ q: "x" });

    const inbox = committedSearch({ q: "x" }, undefined);
    expect(inbox.scope).toBe("everywhere");
    expect(searchRequest({ ...inbox, scope: "folder" }, { kind: "inbox" })).toMatchObject({ folder_id: "", all_inboxes: true });
    expect(searchRequest({ ...inbox, scope: "other:f9" }, { kind: "inbox" })).toMatchObject({ folder_id: "f9" });
    expect(searchParams({ ...inbox, scope: "folder" }, undefined)).toEqual({ q: "x", scope: "folder" });
  });

  it("sends the person only with from and to", () => {
    const base = committedSearch({ q: "r", field: "subject", person: "Ann" }, undefined);
    expect(searchRequest(base, { kind: "inbox" })).toMatchObject({ field: "subject", person: "" });
    expect(searchRequest({ ...base, field: "from", person: " Ann " }, { kind: "inbox" })).toMatchObject({ field: "from", person: "Ann" });
    expect(searchRequest({ ...base, field: "all" }, { kind: "inbox" }).field).toBe("");
  });
});
