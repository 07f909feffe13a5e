// The custom snooze dialog's time field: lenient reading of a typed time,
// printing in the user's clock format, and stepping with the arrow keys.
// Times are minutes after midnight.

export const minutesPerDay = 24 * 60;

// Reads "930p", "9:30 pm", "21h30", "12a", "0930", "9"… Returns null when
// the text is not a time.
export function parseTime(text: string): number | null {
  let s = text.replace(/\s+/g, "").toLowerCase();
  let half: "a" | "p" | null = null;
  const suffix = /^(.*?)([ap])(\.?m\.?)?\.?$/.exec(s);
  if (suffix) {
    s = suffix[1]!;
    half = suffix[2] as "a" | "p";
  }
  let hours: number;
  let minutes: number;
  const split = /^(\d{1,2})[:.h](\d{1,2})$/.exec(s);
  if (split) {
    hours = Number(split[1]);
    minutes = Number(split[2]);
  } else if (/^\d{1,2}$/.test(s)) {
    hours = Number(s);
    minutes = 0;
  } else if (/^\d{3,4}$/.test(s)) {
    hours = Number(s.slice(0, -2));
    minutes = Number(s.slice(-2));
  } else {
    return null;
  }
  if (minutes > 59) return null;
  if (half) {
    if (hours < 1 || hours > 12) return null;
    hours = (hours % 12) + (half === "p" ? 12 : 0);
  } else if (hours > 23) {
    return null;
  }
  return hours * 60 + minutes;
}

export function formatTime(minutes: number, hour12: boolean): string {
  const h = Math.floor(minutes / 60);
  const m = String(minutes % 60).padStart(2, "0");
  if (!hour12) return `${String(h).padStart(2, "0")}:${m}`;
  return `${h % 12 === 0 ? 12 : h % 12}:${m} ${h < 12 ? "AM" : "PM"}`;
}

export function stepTime(minutes: number, by: number): number {
  return (((minutes + by) % minutesPerDay) + minutesPerDay) % minutesPerDay;
}
