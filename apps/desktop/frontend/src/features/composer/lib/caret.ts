// Where the composer's drawn caret stands, in the coordinates of the box
// that scrolls the body (the caret lives inside it, so scrolling moves it
// without a redraw).

// A position's box on screen, as the editor measures it.
export interface PositionRect {
  left: number;
  top: number;
  bottom: number;
}

// The scrolling box: its padding corner on screen and how far it scrolled.
export interface ScrollOrigin {
  left: number;
  top: number;
  scrollLeft: number;
  scrollTop: number;
}

export interface CaretBox {
  x: number;
  y: number;
  height: number;
}

// How much taller than its font size a line's text box is, give or take the
// font; used where the measured box says nothing about the font.
const textBoxRatio = 1.2;

// As wide as .composer-caret in styles.css.
export const caretWidth = 2;

// A position inside text measures as tall as its font, which is what a
// platform caret spans. An empty line measures its line break, which can be
// as tall as the whole line, and a position between blocks measures flat: in
// both the caret takes the font's own height, centred on the box.
export function caretBox(at: PositionRect, origin: ScrollOrigin, fontSize: number, pixelRatio = 1): CaretBox {
  const measured = at.bottom - at.top;
  const fallback = fontSize * textBoxRatio;
  const tooTall = measured > fontSize * 1.5;
  const height = measured <= 0 || tooTall ? fallback : measured;
  const top = tooTall ? at.top + (measured - height) / 2 : at.top;
  // On whole device pixels, so the line stays sharp; centred on the gap.
  const snap = (v: number) => Math.round(v * pixelRatio) / pixelRatio;
  return {
    x: snap(at.left - origin.left + origin.scrollLeft - caretWidth / 2),
    y: snap(top - origin.top + origin.scrollTop),
    height: snap(height),
  };
}
