// The current time in milliseconds, taken again on each tick while `active`,
// so ages and countdowns on screen stay current. `tick` is a period, or the
// time until the next moment the screen changes (null: none), so a
// countdown can tick as each of its seconds starts: a timer that runs late
// on a busy page then delays a second but never skips one. The time is taken
// again in the render that turns it on: the one kept from before may be long
// past, and the first frame of a countdown would show it.
import { useEffect, useState } from "react";

export function useNow(tick: number | ((now: number) => number | null), active = true): number {
  const [now, setNow] = useState(() => ({ active, at: Date.now() }));
  let current = now;
  if (now.active !== active) {
    current = { active, at: Date.now() };
    setNow(current);
  }
  useEffect(() => {
    if (!active) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const arm = () => {
      const delay = typeof tick === "number" ? tick : tick(Date.now());
      if (delay === null) return;
      timer = setTimeout(() => {
        setNow({ active: true, at: Date.now() });
        arm();
      }, delay);
    };
    arm();
    return () => clearTimeout(timer);
  }, [active, tick]);
  return current.at;
}
