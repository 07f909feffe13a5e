import { useEffect, useRef } from "react";
import { shell } from "./bridge";

// Subscribes to a program event while the calling component is shown. The
// latest handler runs on each delivery, without subscribing again when it
// changes.
export function useEvent(name: string, handler: (data: unknown) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => shell().on(name, (data) => latest.current(data)), [name]);
}
