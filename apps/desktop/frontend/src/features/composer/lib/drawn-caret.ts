// Draws the composer's caret: one element inside the body's scrolling box,
// moved to the collapsed selection at most once a frame. The system caret is
// hidden while this one is attached and comes back while an input method
// composes, because the composition's own underline and candidate window
// follow the system caret.
import { TextSelection } from "@tiptap/pm/state";
import type { EditorView } from "@tiptap/pm/view";
import { caretBox } from "./caret";

// How long after the last key or move the caret stays solid before it
// blinks again, as platform carets do.
const restMs = 500;

export interface DrawnCaret {
  // The selection, the document or the editor's editability changed.
  moved(): void;
  destroy(): void;
}

// `scroller` holds `caret` and the editor's element and is its positioned
// ancestor; `view` is read afresh on every frame.
export function attachDrawnCaret(view: () => EditorView, caret: HTMLElement, scroller: HTMLElement): DrawnCaret {
  const win = scroller.ownerDocument.defaultView ?? window;
  const doc = scroller.ownerDocument;
  let frame = 0;
  let composing = false;
  let lastActive = 0;
  let restTimer: ReturnType<typeof setTimeout> | undefined;
  let shown = false;
  let placed = { x: Number.NaN, y: Number.NaN, height: Number.NaN };

  scroller.dataset.caret = "drawn";

  const hide = () => {
    if (!shown) return;
    shown = false;
    delete caret.dataset.shown;
  };

  // Solid while active; blinking again once the keys rest. One timer for a
  // burst of keys rather than one per key.
  const rest = () => {
    restTimer = undefined;
    const left = restMs - (performance.now() - lastActive);
    if (left > 0) restTimer = setTimeout(rest, left);
    else caret.dataset.blink = "";
  };
  const active = () => {
    lastActive = performance.now();
    if (caret.dataset.blink !== undefined) delete caret.dataset.blink;
    if (restTimer === undefined) restTimer = setTimeout(rest, restMs);
  };

  const draw = () => {
    frame = 0;
    const v = view();
    const sel = v.state.selection;
    if (composing || !v.editable || !doc.hasFocus() || !v.hasFocus() || !(sel instanceof TextSelection) || !sel.empty) {
      hide();
      return;
    }
    // Every read here shares the one layout the frame needs anyway; the
    // writes below only move a composited layer.
    const at = v.coordsAtPos(sel.head);
    const dom = v.domAtPos(sel.head).node;
    const el = dom.nodeType === Node.ELEMENT_NODE ? (dom as Element) : dom.parentElement;
    const fontSize = Number.parseFloat(win.getComputedStyle(el ?? v.dom).fontSize) || 14;
    const box = scroller.getBoundingClientRect();
    const next = caretBox(
      at,
      { left: box.left + scroller.clientLeft, top: box.top + scroller.clientTop, scrollLeft: scroller.scrollLeft, scrollTop: scroller.scrollTop },
      fontSize,
      win.devicePixelRatio || 1,
    );
    if (next.x !== placed.x || next.y !== placed.y) caret.style.transform = `translate(${next.x}px, ${next.y}px)`;
    if (next.height !== placed.height) caret.style.height = `${next.height}px`;
    placed = next;
    if (!shown) {
      shown = true;
      caret.dataset.shown = "";
    }
  };

  const schedule = () => {
    if (!frame) frame = win.requestAnimationFrame(draw);
  };
  const moved = () => {
    active();
    schedule();
  };

  // The system caret takes over at once, not a frame later, so the two never
  // show together or not at all.
  const compositionStart = () => {
    composing = true;
    scroller.dataset.caret = "system";
    hide();
  };
  const compositionEnd = () => {
    composing = false;
    scroller.dataset.caret = "drawn";
    moved();
  };
  // A composition cut short by leaving the editor must not keep the system
  // caret for good.
  const blur = () => {
    if (composing) compositionEnd();
    schedule();
  };

  const dom = view().dom;
  dom.addEventListener("compositionstart", compositionStart);
  dom.addEventListener("compositionend", compositionEnd);
  dom.addEventListener("focus", moved);
  dom.addEventListener("blur", blur);
  // Wraps change when the body's width does, and lines move when an image
  // above them loads.
  const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(schedule);
  resized?.observe(dom);
  moved();

  return {
    moved,
    destroy() {
      if (frame) win.cancelAnimationFrame(frame);
      if (restTimer !== undefined) clearTimeout(restTimer);
      resized?.disconnect();
      dom.removeEventListener("compositionstart", compositionStart);
      dom.removeEventListener("compositionend", compositionEnd);
      dom.removeEventListener("focus", moved);
      dom.removeEventListener("blur", blur);
      delete scroller.dataset.caret;
      hide();
    },
  };
}
