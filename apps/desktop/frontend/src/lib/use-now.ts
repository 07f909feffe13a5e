// The current time in milliseconds, taken again every `periodMs` while
// `active`, so ages and countdowns on screen stay current. The time is taken
// again in the render that turns it on: the one kept from before may be long
// past, and the first frame of a countdown would show it.
import { useEffect, useState } from "react";

export function useNow(periodMs: number, active = true): number {
  const [now, setNow] = useState(() => ({ active, at: Date.now() }));
  let current = now;
  if (now.active !== active) {
    current = { active, at: Date.now() };
    setNow(current);
  }
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => setNow({ active: true, at: Date.now() }), periodMs);
    return () => clearInterval(timer);
  }, [active, periodMs]);
  return current.at;
}
