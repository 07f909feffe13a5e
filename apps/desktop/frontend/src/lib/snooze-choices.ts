// The ready-made snooze times offered by the palette, the row menu and the
// thread view's snooze button, worked out from the local clock at the moment
// the menu opens.
import { formatSnoozeTime } from "./format";

export interface SnoozeChoice {
  id: "later-today" | "this-evening" | "tomorrow-morning" | "this-weekend" | "next-week";
  label: string;
  wakeAt: Date;
  // The wake time as the snooze form prints it ("Today 6:00 PM").
  target: string;
}

function at(base: Date, dayOffset: number, hour: number): Date {
  return new Date(base.getFullYear(), base.getMonth(), base.getDate() + dayOffset, hour, 0, 0, 0);
}

export function snoozeChoices(now: Date, hour12 = false): SnoozeChoice[] {
  const out: Omit<SnoozeChoice, "target">[] = [];
  const later = new Date(now.getTime() + 3 * 60 * 60 * 1000);
  later.setMinutes(0, 0, 0);
  out.push({ id: "later-today", label: "Later today", wakeAt: later });
  if (now.getHours() < 17) out.push({ id: "this-evening", label: "This evening", wakeAt: at(now, 0, 18) });
  out.push({ id: "tomorrow-morning", label: "Tomorrow morning", wakeAt: at(now, 1, 9) });
  const day = now.getDay(); // 0 Sunday … 6 Saturday
  if (day !== 0 && day !== 6) out.push({ id: "this-weekend", label: "This weekend", wakeAt: at(now, 6 - day, 9) });
  // The coming Monday; on a Monday, the next one.
  const toMonday = (8 - day) % 7 || 7;
  out.push({ id: "next-week", label: "Next week", wakeAt: at(now, toMonday, 9) });
  return out.map((c) => ({ ...c, target: formatSnoozeTime(c.wakeAt, hour12, now) }));
}

// Where the custom snooze dialog starts: today 09:00 while that is ahead,
// else tomorrow 09:00.
export function customSnoozeStart(now: Date): Date {
  const today = at(now, 0, 9);
  return today.getTime() > now.getTime() ? today : at(now, 1, 9);
}
