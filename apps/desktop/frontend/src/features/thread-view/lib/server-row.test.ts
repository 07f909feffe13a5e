import { describe, expect, it } from "vitest";
import type { RemoteRow } from "@/lib/list-types";
import { serverRowHeader } from "./server-row";

const base = {
  id: "r_1",
  account_id: "a1",
  provider_id: "p1",
  subject: "Row subject",
  last_message_at: "2024-02-03T04:05:06Z",
} as RemoteRow;

describe("serverRowHeader", () => {
  it("reads the envelope's subject, addresses and date", () => {
    const row = {
      ...base,
      envelope: {
        from: [{ name: "Ann Lee", email: "ann@example.com" }],
        to: [{ name: "", email: "bo@example.com" }],
        cc: [],
        subject: "Envelope subject",
        date: "2022-06-01T09:00:00Z",
      },
    } as unknown as RemoteRow;
    expect(serverRowHeader(row)).toEqual({
      subject: "Envelope subject",
      from: [{ name: "Ann Lee", email: "ann@example.com" }],
      to: [{ name: "", email: "bo@example.com" }],
      cc: [],
      date: "2022-06-01T09:00:00Z",
    });
  });

  it.each([
    ["no envelope", undefined, "Row subject", "2024-02-03T04:05:06Z"],
    ["an envelope that is not an object", "<b>hi</b>", "Row subject", "2024-02-03T04:05:06Z"],
    ["fields of the wrong type", { subject: 7, date: {}, from: "ann@example.com", to: { 0: "x" }, cc: null }, "Row subject", "2024-02-03T04:05:06Z"],
  ])("falls back to the row on %s", (_, envelope, subject, date) => {
    const h = serverRowHeader({ ...base, envelope } as unknown as RemoteRow);
    expect(h).toEqual({ subject, from: [], to: [], cc: [], date });
  });

  it("says (no subject) when neither has one, and keeps only well-formed addresses, at most 200", () => {
    const from = [null, 3, "x", { email: 5, name: ["n"] }, { name: "Only name" }, ...Array.from({ length: 300 }, (_, i) => ({ name: "", email: `p${i}@example.com` }))];
    const h = serverRowHeader({ ...base, subject: "", envelope: { subject: "", from } } as unknown as RemoteRow);
    expect(h.subject).toBe("(no subject)");
    expect(h.from[0]).toEqual({ name: "Only name", email: "" });
    expect(h.from).toHaveLength(196);
  });
});
