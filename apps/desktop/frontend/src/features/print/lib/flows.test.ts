// @vitest-environment happy-dom
import { QueryClient } from "@tanstack/react-query";
import { afterEach, describe, expect, it } from "vitest";
import { fakeShell } from "@/testing/fake-shell";
import { setShellForTesting } from "@/lib/bridge";
import { exportThreadPdf, printThread, type Busy } from "./flows";

afterEach(() => setShellForTesting(null));

const remoteBody = '<p>hi</p><img src="https://t.example/p.gif">';

function thread(senderAllowed = false) {
  const m = (id: string, date: string, text: string) => ({
    message: { id, from: { name: "Ann", email: "ann@example.com" }, to: [{ name: "", email: "bo@example.com" }], cc: null, date },
    body: { html: id === "m2" ? remoteBody : "", text },
    attachments: null,
    sender_allowed: id === "m2" && senderAllowed,
  });
  return { thread: { subject: "Re: plan" }, messages: [m("m1", "2026-03-01T09:00:00Z", "first"), m("m2", "2026-03-02T09:00:00Z", "")] };
}

// A program that answers every call the flows make; `fail` names methods
// that reject with their text.
function program({ alwaysLoad = false, senderAllowed = false, path = "/tmp/out.pdf", fail = {} as Record<string, string> } = {}) {
  const fake = fakeShell((method) => {
    if (method in fail) return Promise.reject(fail[method]);
    switch (method) {
      case "Threads.Get":
        return thread(senderAllowed);
      case "Settings.RemoteImagesAlwaysLoad":
        return alwaysLoad;
      case "Settings.TimeFormat":
        return "24";
      case "Print.ChoosePDFPath":
        return path;
      default:
        return null;
    }
  });
  setShellForTesting(fake.shell);
  const seen: string[] = [];
  const marks = new Set<string>();
  const busy: Busy = {
    add: (id) => (marks.add(id), seen.push(`+${id}`)),
    delete: (id) => (marks.delete(id), seen.push(`-${id}`)),
    has: (id) => marks.has(id),
  };
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const methods = () => fake.calls.map((c) => c.method).filter((m) => m !== "Actions.DebugLog");
  const logged = () => fake.calls.filter((c) => c.method === "Actions.DebugLog").map((c) => c.args[0]);
  const arg = (method: string, i = 0) => fake.calls.find((c) => c.method === method)?.args[i] as string;
  return { client, busy, seen, methods, logged, arg };
}

describe("printing", () => {
  it.each([
    ["nothing allows them", {}, [], false],
    ["the setting", { alwaysLoad: true }, [], true],
    ["the sender", { senderAllowed: true }, [], true],
    ["the pane showed them", {}, ["m2"], true],
    ["the pane showed another message's", {}, ["m1"], false],
  ])("remote images when %s", async (_, options, unblocked, remote) => {
    const p = program(options);
    await printThread(p.client, p.busy, "t1", { unblocked });
    expect(p.arg("Print.Document", 1)).toBe("Re plan");
    const doc = p.arg("Print.Document");
    expect(doc.includes('src="https://t.example/p.gif"')).toBe(remote);
    // Oldest first.
    expect(doc.indexOf("first")).toBeLessThan(doc.indexOf("<p>hi</p>"));
    expect(p.seen).toEqual(["+t1", "-t1"]);
  });

  it("only logs a failure, and clears the busy mark", async () => {
    const p = program({ fail: { "Print.Document": "the document did not reach the print dialog" } });
    await printThread(p.client, p.busy, "t1");
    expect(p.logged()).toEqual(["Printing thread t1 failed"]);
    expect(p.methods()).not.toContain("Print.ReportExportFailure");
    expect(p.seen).toEqual(["+t1", "-t1"]);
  });
});

describe("exporting", () => {
  it("writes the document to the chosen path, busy only after the choice", async () => {
    const p = program();
    await exportThreadPdf(p.client, p.busy, "t1");
    expect(p.arg("Print.ChoosePDFPath")).toBe("Re plan.pdf");
    expect(p.arg("Print.ExportPDF", 1)).toBe("/tmp/out.pdf");
    expect(p.methods()).not.toContain("Print.ReportExportFailure");
    expect(p.seen).toEqual(["+t1", "-t1"]);
  });

  it("does nothing more when the dialog is cancelled", async () => {
    const p = program({ path: "" });
    await exportThreadPdf(p.client, p.busy, "t1");
    expect(p.methods()).toEqual(["Threads.Get", "Print.ChoosePDFPath"]);
    expect(p.seen).toEqual([]);
  });

  it.each([
    ["the path dialog", "Print.ChoosePDFPath", "dialogs: no scripted answer for save dialog", "Dialogs: no scripted answer for save dialog."],
    ["the export", "Print.ExportPDF", "", "Something went wrong while saving the PDF."],
    ["reading the conversation", "Threads.Get", "no such thread!", "No such thread!"],
  ])("reports a failure of %s in the error box", async (_, method, text, sentence) => {
    const p = program({ fail: { [method]: text } });
    await exportThreadPdf(p.client, p.busy, "t1");
    expect(p.arg("Print.ReportExportFailure")).toBe(sentence);
    expect(p.logged()).toEqual(["Exporting thread t1 as PDF failed"]);
    expect(p.busy.has("t1")).toBe(false);
  });
});
