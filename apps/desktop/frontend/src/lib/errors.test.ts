import { describe, expect, it } from "vitest";
import { errorMessage } from "./errors";

describe("errorMessage", () => {
  it.each([
    ["a bound call's text", "account removal is already in progress", "account removal is already in progress"],
    ["an exact code", "remote_gone", "remote_gone"],
    ["an empty text", "", "fallback"],
    ["a blank text", "  \n", "fallback"],
    ["an error object", new Error("bridge closed"), "bridge closed"],
    ["an error object with a blank message", new Error(" "), "fallback"],
    ["a plain object with a message", { message: "shell failed" }, "shell failed"],
    ["a message that is not text", { message: 42 }, "fallback"],
    ["null", null, "fallback"],
    ["undefined", undefined, "fallback"],
    ["a number", 500, "fallback"],
  ])("%s", (_, failure, expected) => {
    expect(errorMessage(failure, "fallback")).toBe(expected);
  });
});
