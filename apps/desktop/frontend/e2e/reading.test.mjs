// Mail shown as written: a newsletter laid out wider than the pane can be
// scrolled to every edge, and "-->" in a subject, a snippet or a body is
// drawn as the three characters the sender typed, not as an arrow.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { axeScan, missing, openPage, screenshot, startSeeded } from "./harness.mjs";

const skip = missing();

// A newsletter of the usual build: a centred fixed-width table holding a
// wider row of fixed-width cells, a wide banner image and a preformatted
// line that does not wrap.
const pixel = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
const wideNewsletter = `<html><head><style>.hero{background:#f4f1ea}</style></head><body>
<table width="100%" cellpadding="0" cellspacing="0"><tr><td align="center">
 <table width="900" cellpadding="0" cellspacing="0" style="width:900px">
  <tr><td><h1>The weekly letter</h1><p>Short news first, then the wide table.</p></td></tr>
  <tr><td><table width="1300" cellpadding="8" cellspacing="0" style="width:1300px"><tr>
   <td width="420" class="hero"><p id="wide-left">Left column</p></td>
   <td width="420"><img width="420" height="40" src="${pixel}" alt="banner"></td>
   <td width="420" align="right"><p id="wide-right">Right edge</p></td>
  </tr></table></td></tr>
  <tr><td><pre id="wide-pre">${"0123456789 ".repeat(16)}END</pre></td></tr>
 </table>
</td></tr></table>
<p id="wide-end">Unsubscribe</p>
</body></html>`;

const arrows = "Build --> deploy ~--> done";
const plainBody = `Steps: fetch --> build --> ship\nand back <-- again`;

describe("reading", { skip: skip || false }, () => {
  let started, host, browser;
  let html, plain; // thread details: newest message in HTML, newest in plain text

  before(async () => {
    started = await startSeeded(["--messages", "300", "--now", "2026-12-01T10:00:00Z"], { rows: 500 });
    ({ host, browser } = started);
    for (const row of started.rows) {
      const t = await host.call("Threads.Get", row.id);
      const newest = t.messages.at(-1);
      if (newest.is_draft || /canary/.test(t.thread.subject)) continue;
      if (!html && t.messages.length === 1 && newest.body.html !== "") html = t;
      if (!plain && t.messages.length === 1 && newest.body.html === "" && newest.body.text !== "") plain = t;
      if (html && plain) break;
    }
    assert.ok(html && plain, "the seed holds a one-message HTML thread and a plain-text one");
  });
  after(() => started?.close());

  // Opens `t` with its newest message's body, subject and snippet replaced.
  const open = (t, { body, subject, snippet, ...options }) =>
    openPage(browser, host, {
      path: `#/inbox/${t.thread.id}`,
      ...options,
      prepare: (page) =>
        page.route("**/api/call", async (route) => {
          const call = route.request().postDataJSON();
          if (call.method !== "Threads.Get" && call.method !== "Threads.List") return route.continue();
          const answer = await (await route.fetch()).json();
          if (call.method === "Threads.Get" && answer?.thread?.id === t.thread.id) {
            const m = answer.messages.at(-1);
            m.body = { ...m.body, ...body };
            if (subject) answer.thread.subject = m.message.subject = subject;
            if (snippet) m.message.snippet = snippet;
          }
          if (call.method === "Threads.List" && Array.isArray(answer)) {
            // The top row too, so that the list shows the text without scrolling.
            for (const row of answer.filter((r, k) => k === 0 || r.id === t.thread.id)) {
              if (subject) row.subject = subject;
              if (snippet) row.snippet = snippet;
            }
          }
          return route.fulfill({ json: answer });
        }),
    });

  const frameOf = async (page, t) => {
    const handle = await page.waitForSelector(`iframe[data-message-frame="${t.messages.at(-1).message.id}"]`);
    const frame = await handle.contentFrame();
    await frame.waitForSelector("#varlo-message-root");
    await page.waitForFunction((el) => el.style.height !== "160px", handle);
    return { handle, frame };
  };

  for (const [width, height] of [
    [1360, 860],
    [1000, 640],
  ]) {
    it(`reaches every edge of a wide newsletter at ${width}x${height}`, async () => {
      for (const theme of ["light", "dark"]) {
        const page = await open(html, { theme, width, height, body: { html: wideNewsletter, text: "" } });
        const { handle, frame } = await frameOf(page, html);
        const pane = await page.locator("section[aria-label=Conversation]").boundingBox();
        const box = await handle.boundingBox();
        // The frame stays inside the pane: nothing of it is cut by the pane.
        assert.ok(box.x >= pane.x - 0.5 && box.x + box.width <= pane.x + pane.width + 0.5, JSON.stringify({ box, pane }));
        const before = await frame.evaluate(() => {
          const root = document.getElementById("varlo-message-root");
          return { scrollWidth: root.scrollWidth, clientWidth: root.clientWidth };
        });
        assert.ok(before.scrollWidth > before.clientWidth + 300, `the fixture is wider than the pane: ${JSON.stringify(before)}`);

        // The user scrolls sideways over the message, as with a touchpad.
        await page.mouse.move(box.x + box.width / 2, box.y + Math.min(box.height, 200) / 2);
        await page.mouse.wheel(5000, 0);
        await frame.waitForFunction(() => document.getElementById("varlo-message-root").scrollLeft > 0);
        await frame.waitForFunction(() => {
          const root = document.getElementById("varlo-message-root");
          return root.scrollLeft + root.clientWidth >= root.scrollWidth - 1;
        });
        await screenshot(page, `wide-${theme}-${width}x${height}`);
        assert.deepEqual(await axeScan(page), []);
        // Every right edge is now within the frame's view, and the frame's
        // height holds the root with its scrollbar.
        const after = await frame.evaluate(() => {
          const root = document.getElementById("varlo-message-root");
          const view = document.documentElement.clientWidth;
          const outside = [...root.querySelectorAll("*")]
            .filter((el) => el.getBoundingClientRect().right > view + 0.5)
            .map((el) => el.id || el.tagName);
          const end = document.getElementById("wide-pre").getBoundingClientRect();
          return { outside, view, preRight: end.right, rootBottom: root.getBoundingClientRect().bottom };
        });
        assert.deepEqual(after.outside, [], `content beyond the right edge after scrolling: ${JSON.stringify(after)}`);
        assert.ok(after.preRight <= after.view, "the end of the long line can be read");
        assert.ok(box.height >= after.rootBottom, `the frame shows the whole root (${box.height} < ${after.rootBottom})`);
        // And back to the left edge.
        await page.mouse.wheel(-5000, 0);
        await frame.waitForFunction(() => document.getElementById("varlo-message-root").scrollLeft === 0);
        const left = await frame.$eval("#wide-left", (el) => el.getBoundingClientRect().left);
        assert.ok(left >= 0, "the left column is back in view");
        // Find brings a match at the far right into view.
        await page.locator("section[aria-label=Conversation] h1").click();
        await page.keyboard.press("Control+f");
        await page.getByRole("textbox", { name: "Find in conversation" }).fill("0123456789 END");
        await frame.waitForFunction(() => {
          const mark = document.querySelector("mark[data-varlo-find-current]");
          if (!mark) return false;
          const r = mark.getBoundingClientRect();
          return r.left >= 0 && r.right <= document.documentElement.clientWidth;
        });
        await page.context().close();
      }
    });
  }

  it("draws mail text as written, without ligatures or contextual alternates", async () => {
    const page = await open(plain, { width: 1360, height: 860, subject: arrows, snippet: arrows, body: { text: plainBody } });
    await page.locator("section[aria-label=Conversation] h1", { hasText: "~-->" }).waitFor();
    // Each place mail text shows: the list row's subject and snippet, the
    // conversation's subject and the plain-text body.
    const row = page.locator("[data-row-key]", { hasText: "~-->" }).first();
    const places = {
      "list subject": row.getByText(arrows, { exact: true }).first(),
      "list snippet": row.getByText(arrows, { exact: true }).nth(1),
      "conversation subject": page.locator("section[aria-label=Conversation] h1"),
      "plain body": page.locator("section[aria-label=Conversation] .whitespace-pre-wrap").first(),
    };
    const measured = {};
    for (const [name, el] of Object.entries(places)) {
      await el.waitFor();
      measured[name] = await el.evaluate(asWritten);
    }
    await screenshot(page, "arrows-light");
    for (const [name, m] of Object.entries(measured)) {
      assert.equal(m.text, true, `${name} holds "-->"`);
      assert.equal(m.ligatures, "none", name);
      assert.match(m.features, /"calt" 0/, name);
      // "-->" is as wide as its three characters drawn apart; the
      // interface font's arrow is not.
      assert.ok(Math.abs(m.joined - m.apart) < 0.5, `${name}: "-->" drawn ${m.joined}px wide, its characters ${m.apart}px`);
      assert.ok(Math.abs(m.fontDefault - m.apart) >= 0.5, `${name}: the check can tell (${m.fontDefault} vs ${m.apart})`);
    }

    // The composer shows what the recipient will read: its quote and the
    // text typed, "-->" included.
    await page.getByRole("button", { name: "Reply", exact: true }).click();
    const body = page.locator(".composer-body");
    await body.waitFor();
    await body.click({ position: { x: 20, y: 10 } });
    await page.keyboard.type("go --> on");
    const typed = body.locator("p", { hasText: "go --> on" }).first();
    await typed.waitFor();
    // (Measured by style alone: probes inside the editor would be edits.)
    assert.equal(await typed.evaluate((el) => getComputedStyle(el).fontVariantLigatures), "none");
    assert.equal(await body.evaluate((el) => getComputedStyle(el).fontVariantLigatures), "none");
    await page.context().close();

    const dark = await open(plain, { theme: "dark", subject: arrows, snippet: arrows, body: { text: plainBody } });
    await dark.locator("section[aria-label=Conversation] .whitespace-pre-wrap", { hasText: "-->" }).waitFor();
    await screenshot(dark, "arrows-dark-1000x640");
    await dark.context().close();

    // The HTML frame: the sender's "-->" is not replaced either.
    const framed = await open(html, { width: 1360, height: 860, body: { html: `<p id="a">${plainBody.replace(/</g, "&lt;")}</p>` } });
    const { frame } = await frameOf(framed, html);
    const inFrame = await frame.$eval("#a", asWritten);
    assert.equal(inFrame.ligatures, "none");
    assert.ok(Math.abs(inFrame.joined - inFrame.apart) < 0.5, JSON.stringify(inFrame));
    await framed.context().close();
  });
});

// In the page: how an element draws "-->" with its own style, with the
// font's defaults, and as three characters that cannot join.
function asWritten(el) {
  const s = getComputedStyle(el);
  const probe = (text, style = "") => {
    const span = document.createElement("span");
    span.setAttribute("style", `white-space:pre;${style}`);
    if (Array.isArray(text)) {
      for (const t of text) {
        const part = document.createElement("span");
        part.style.display = "inline-block";
        part.textContent = t;
        span.append(part);
      }
    } else {
      span.textContent = text;
    }
    el.append(span);
    const w = span.getBoundingClientRect().width;
    span.remove();
    return w;
  };
  return {
    text: el.textContent.includes("-->"),
    ligatures: s.fontVariantLigatures,
    features: s.fontFeatureSettings,
    joined: probe("-->"),
    apart: probe(["-", "-", ">"]),
    fontDefault: probe("-->", "font-variant-ligatures:normal;font-feature-settings:normal"),
  };
}
