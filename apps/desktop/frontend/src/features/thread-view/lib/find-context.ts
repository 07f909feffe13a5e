// What the find bar tells each body, and how bodies answer.
import { createContext, useContext } from "react";

export interface FindTarget {
  // The pattern being looked for, or null when find is closed or blank.
  pattern: string | null;
  // The current match's source (0 the subject, then the messages as shown)
  // and index within it.
  source: number;
  index: number;
  // Goes up each time the user moves to a new match; bodies scroll to it.
  move: number;
}

export interface FindApi {
  target: FindTarget;
  reportCount: (messageId: string, pattern: string, count: number) => void;
  // A match at viewport offsets top..bottom (of the frame's own document)
  // inside `frame`, to be brought into view.
  reveal: (frame: HTMLElement, top: number, bottom: number) => void;
}

const none: FindApi = {
  target: { pattern: null, source: -1, index: -1, move: 0 },
  reportCount: () => undefined,
  reveal: () => undefined,
};

export const FindContext = createContext<FindApi>(none);
export const useFind = () => useContext(FindContext);
