// @vitest-environment happy-dom
// The composer's start: the editor, the from-account rules, the two
// signatures and the account switch they lead to arrive in any order, and
// the body always ends with the new account's signature in place of the
// old one, once, without an error. And a quote's remote images: never
// asked of their server, shown only as the program's copies once allowed.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { Dialog as D } from "radix-ui";
import { act, useState, type ComponentProps } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, expect, it, vi } from "vitest";
import { setShellForTesting } from "@/lib/bridge";
import { composeStore, type DraftRecord } from "../lib/compose-state";
import { queryKeys } from "@/lib/query-keys";
import { fakeShell } from "@/testing/fake-shell";
import { Composer } from "./composer";
import { loadBodyEditor } from "../lib/editor-module";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The editor's arrival is one of the inputs: the real one renders only once
// the test lets it.
const gate = vi.hoisted(() => ({ open: false, listeners: new Set<() => void>() }));
vi.mock("./body-editor", async (importOriginal) => {
  const real = (await importOriginal()) as { default: (props: ComponentProps<typeof import("./body-editor").default>) => React.ReactNode };
  const { useEffect, useState: useLocal } = await import("react");
  function Gated(props: ComponentProps<typeof real.default>) {
    const [open, setOpen] = useLocal(gate.open);
    useEffect(() => {
      const show = () => setOpen(true);
      gate.listeners.add(show);
      return () => void gate.listeners.delete(show);
    }, [setOpen]);
    return open ? <real.default {...props} /> : null;
  }
  return { default: Gated };
});

type Input = "editor" | "rules" | "signatures" | "switch";
const inputs: Input[] = ["editor", "rules", "signatures", "switch"];

function orders(items: Input[]): Input[][] {
  if (items.length <= 1) return [items];
  return items.flatMap((first, i) => orders([...items.slice(0, i), ...items.slice(i + 1)]).map((rest) => [first, ...rest]));
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const home = { id: "a-home", email: "ann@home.test" };
const work = { id: "a-work", email: "ann@work.test" };
const draft: DraftRecord = {
  id: "d-1",
  account_id: home.id,
  to: [{ name: "", email: "boss@work.test" }],
  cc: [],
  bcc: [],
  subject: "",
  html: "<p></p><p>Ann at home</p>",
  text: "",
  attachments: [],
};

// The editor's code loads lazily; loading it is not one of the inputs.
beforeAll(() => import("./body-editor"));

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
  setShellForTesting(null);
  composeStore.forget(draft.id);
  composeStore.forget(quoting.id);
  gate.open = false;
  gate.listeners.clear();
});

function mount(record: DraftRecord, fresh: boolean) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: Infinity } } });
  client.setQueryData(queryKeys.sidebar, {
    all_inboxes_unread: 0,
    accounts: [home, work].map((account) => ({ account, folders: [] })),
  });
  if (fresh) composeStore.markNew(record.id);
  function Host() {
    const [open, setOpen] = useState(true);
    return (
      <QueryClientProvider client={client}>
        <D.Root open={open}>
          <D.Portal>{open ? <Composer draft={record} leave={() => setOpen(false)} /> : null}</D.Portal>
        </D.Root>
      </QueryClientProvider>
    );
  }
  const container = document.createElement("div");
  document.body.append(container);
  act(() => {
    root = createRoot(container);
    root.render(<Host />);
  });
}

const settle = () => act(async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
});

it.each(orders(inputs).map((order) => [order.join(", "), order]))("inputs in the order %s", async (_name, order) => {
  const rules = deferred<unknown>();
  const signatures = deferred<void>();
  const switched = deferred<void>();
  const fake = fakeShell((method, args) => {
    switch (method) {
      case "Settings.ListFromAccountRules":
        return rules.promise;
      case "Settings.GetSignature":
        return signatures.promise.then(() => (args[0] === work.id ? "Ann at work" : "Ann at home"));
      case "Compose.SetDraftAccount":
        return switched.promise.then(() => ({ ...draft, account_id: work.id }));
      case "Compose.SaveDraft":
        return { ...draft, ...(args[0] as object) };
      default:
        return null;
    }
  });
  setShellForTesting(fake.shell);
  const errors: unknown[] = [];
  const consoleError = vi.spyOn(console, "error").mockImplementation((...a) => void errors.push(a));
  const onError = (e: ErrorEvent) => errors.push(e.error);
  window.addEventListener("error", onError);

  mount(draft, true);
  await settle();

  for (const input of order) {
    if (input === "editor") {
      gate.open = true;
      act(() => gate.listeners.forEach((show) => show()));
    } else if (input === "rules") rules.resolve([{ pattern: "work.test", account_id: work.id }]);
    else if (input === "signatures") signatures.resolve();
    else switched.resolve();
    await settle();
  }

  const bodyText = document.querySelector('[aria-label="Message body"]')?.textContent;
  expect(bodyText).toBe("Ann at work");
  expect((document.getElementById("composer-from") as HTMLSelectElement).value).toBe(work.id);
  expect(fake.calls.filter((c) => c.method === "Compose.SetDraftAccount")).toHaveLength(1);
  window.removeEventListener("error", onError);
  consoleError.mockRestore();
  expect(errors).toEqual([]);
});

const pixel = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
const quoting: DraftRecord = {
  ...draft,
  id: "d-quote",
  subject: "Re: offers",
  html: `<p></p><blockquote><p>Hi</p><img src="https://tracker.test/open.gif?u=ann" alt="logo"><img src="//cdn.test/b.png"><img src="${pixel}"></blockquote>`,
};

it.each([
  ["hidden", false],
  ["allowed", true],
])("a quote's remote images when %s", async (_name, allowed) => {
  const fake = fakeShell((method) => (method === "Threads.FetchRemoteImage" ? pixel : method === "Compose.SaveDraft" ? quoting : null));
  setShellForTesting(fake.shell);
  if (allowed) composeStore.allowImages(quoting.id);
  gate.open = true;
  // Any image element made in the page's document with a remote address
  // would start loading it, attached or not.
  const made: string[] = [];
  const setAttribute = Element.prototype.setAttribute;
  const spy = vi.spyOn(Element.prototype, "setAttribute").mockImplementation(function (this: Element, name: string, value: string) {
    if (this.ownerDocument === document && this.tagName === "IMG" && name === "src") made.push(value);
    return setAttribute.call(this, name, value);
  });
  try {
    mount(quoting, false);
    await settle();
    const images = [...document.querySelectorAll(".composer-body img")].map((i) => i.getAttribute("src"));
    const placeholders = document.querySelectorAll('.composer-body [role="img"]');
    const fetched = fake.calls.filter((c) => c.method === "Threads.FetchRemoteImage").map((c) => c.args[0]);
    if (allowed) {
      expect(images).toEqual([pixel, pixel, pixel]);
      expect(placeholders).toHaveLength(0);
      expect(fetched.sort()).toEqual(["https://cdn.test/b.png", "https://tracker.test/open.gif?u=ann"]);
    } else {
      expect(images).toEqual([pixel]);
      expect([...placeholders].map((p) => p.getAttribute("aria-label"))).toEqual(["Image not shown: logo", "Image not shown"]);
      expect(fetched).toEqual([]);
    }
    // Saved, the draft keeps the addresses as written.
    const subject = document.getElementById("composer-subject") as HTMLInputElement;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(subject, "Re: offers!");
      subject.dispatchEvent(new Event("input", { bubbles: true }));
    });
    const save = [...document.querySelectorAll("button")].find((b) => b.textContent?.includes("Save as Draft"))!;
    act(() => save.click());
    await settle();
    const saved = fake.calls.find((c) => c.method === "Compose.SaveDraft")?.args[0] as { html: string };
    expect(saved.html).toContain('src="https://tracker.test/open.gif?u=ann"');
    expect(saved.html).toContain('src="//cdn.test/b.png"');
    expect(made.filter((src) => !src.startsWith("data:"))).toEqual([]);
  } finally {
    spy.mockRestore();
  }
});

it("opens a reply untouched: the body's own tidying is no edit", async () => {
  setShellForTesting(fakeShell(() => null).shell);
  gate.open = true;
  mount({ ...quoting, to: [{ name: "News", email: "news@example.test" }] }, false);
  await settle();
  const save = [...document.querySelectorAll("button")].find((b) => b.textContent?.includes("Save as Draft"))!;
  expect(save.disabled).toBe(true);
});

// Last in this file: from here on the editor's code counts as loaded.
it("opens with its body focused at once when the editor's code was loaded before", async () => {
  setShellForTesting(fakeShell(() => null).shell);
  gate.open = true;
  await loadBodyEditor();
  mount({ ...quoting, to: [{ name: "News", email: "news@example.test" }] }, false);
  // No wait: the first commit has the editor.
  const body = document.querySelector('[aria-label="Message body"]');
  expect(body).not.toBeNull();
  expect(document.activeElement).toBe(body);
  await settle();
});
