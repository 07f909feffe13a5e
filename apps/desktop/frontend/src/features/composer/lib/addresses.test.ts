import { describe, expect, it } from "vitest";
import { formatAddress, formatAddressList, parseAddressPiece, parseAddressText } from "./addresses";

const a = (name: string, email: string) => ({ name, email });

describe("parseAddressText", () => {
  it.each([
    ["", []],
    [" , ,", []],
    ["ana@example.com", [a("", "ana@example.com")]],
    ["Ana <ana@example.com>", [a("Ana", "ana@example.com")]],
    ["  Ana Lima   <  ana@example.com  > ", [a("Ana Lima", "ana@example.com")]],
    ["<ana@example.com>", [a("", "ana@example.com")]],
    // No closing bracket: the whole piece is the email, unchecked.
    ["Ana <ana", [a("", "Ana <ana")]],
    ["Ana <>", []],
    ["<>, bo@example.com", [a("", "bo@example.com")]],
    ["no-at-sign", [a("", "no-at-sign")]],
    // Commas and semicolons inside quotes stay in the name.
    ['"Lima, Ana; PhD" <ana@example.com>, bo@example.com', [a("Lima, Ana; PhD", "ana@example.com"), a("", "bo@example.com")]],
    // An escaped quote does not end the quoted part, so its comma stays too.
    ['"Ana \\"A, L\\" Lima" <ana@example.com>', [a('Ana "A, L" Lima', "ana@example.com")]],
    ['"back\\\\slash" <b@example.com>', [a("back\\slash", "b@example.com")]],
    // A bracket inside a quoted name is not where the email starts.
    ['"a <b>" <c@example.com>', [a("a <b>", "c@example.com")]],
    ["ana@example.com; bo@example.com", [a("", "ana@example.com; bo@example.com")]],
    ["ana@example.com,bo@example.com,", [a("", "ana@example.com"), a("", "bo@example.com")]],
  ])("%j", (text, expected) => {
    expect(parseAddressText(text)).toEqual(expected);
  });

  it("takes a piece whole, commas included, when asked for one", () => {
    expect(parseAddressPiece("x, y")).toEqual(a("", "x, y"));
    expect(parseAddressPiece("   ")).toBeNull();
  });
});

describe("formatAddress", () => {
  it.each([
    [a("", "ana@example.com"), "ana@example.com"],
    [a("  ", "ana@example.com"), "ana@example.com"],
    [a("ANA@example.com", "ana@example.com"), "ana@example.com"],
    [a("Ana", "ana@example.com"), "Ana <ana@example.com>"],
    [a(" Ana ", "ana@example.com"), "Ana <ana@example.com>"],
    [a("Ana Lima", "ana@example.com"), '"Ana Lima" <ana@example.com>'],
    [a("Lima, Ana", "ana@example.com"), '"Lima, Ana" <ana@example.com>'],
    [a("A. Lima", "ana@example.com"), '"A. Lima" <ana@example.com>'],
    [a('Say "hi"\\', "s@example.com"), '"Say \\"hi\\"\\\\" <s@example.com>'],
  ])("%j → %s", (address, text) => {
    expect(formatAddress(address)).toBe(text);
  });

  it("round-trips lists through the parser", () => {
    const list = [
      a('Odd "name", with \\ all', "odd@example.com"),
      a("Bo", "bo@example.com"),
      a("", "cy@example.com"),
      a("x <y>; z", "z@example.com"),
    ];
    const text = formatAddressList(list);
    expect(text.split(", ").length).toBeGreaterThan(list.length);
    expect(parseAddressText(text)).toEqual(list);
  });
});
