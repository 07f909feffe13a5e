// Date, time, age and size texts. Names of days and months are English (the
// page's language) and fixed here, so a text never depends on the machine's
// locale; times are the machine's local time.
import type { TimeFormatSetting } from "./types";

export const weekdayNames = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
export const monthNames = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

export type DateInput = string | number | Date | null | undefined;

function toDate(value: DateInput): Date | null {
  if (value === null || value === undefined || value === "") return null;
  const date = value instanceof Date ? new Date(value.getTime()) : new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function parseTimeFormat(value: unknown): TimeFormatSetting {
  return value === "12" || value === "24" || value === "system" ? value : "system";
}

// Whether clock times use the twelve-hour clock: the setting, or for
// "system" the program's reading of the system's hour cycle.
export function twelveHourClock(setting: unknown, systemHourCycle: unknown): boolean {
  const format = parseTimeFormat(setting);
  if (format === "12") return true;
  if (format === "24") return false;
  return systemHourCycle === "12";
}

const pad2 = (n: number) => String(n).padStart(2, "0");

function clock(date: Date, twelveHour: boolean): string {
  const hours = date.getHours();
  const minutes = pad2(date.getMinutes());
  if (!twelveHour) return `${pad2(hours)}:${minutes}`;
  const hour12 = hours % 12 === 0 ? 12 : hours % 12;
  return `${hour12}:${minutes} ${hours < 12 ? "AM" : "PM"}`;
}

export function formatClock(value: DateInput, twelveHour: boolean): string {
  const date = toDate(value);
  return date ? clock(date, twelveHour) : "";
}

// Whole calendar days from `from` to `to` in local time; daylight-saving
// days of 23 or 25 hours still count as one.
function calendarDaysBetween(from: Date, to: Date): number {
  const a = Date.UTC(from.getFullYear(), from.getMonth(), from.getDate());
  const b = Date.UTC(to.getFullYear(), to.getMonth(), to.getDate());
  return Math.round((b - a) / 86_400_000);
}

const dayMonth = (date: Date) => `${date.getDate()} ${monthNames[date.getMonth()]}`;
const weekday = (date: Date) => weekdayNames[date.getDay()] ?? "";

// Thread lists: today the time; this year within the last six days the
// weekday; this year the day and month; before that with the year.
export function formatListDate(value: DateInput, twelveHour: boolean, now: Date = new Date()): string {
  const date = toDate(value);
  if (!date) return "";
  const back = calendarDaysBetween(date, now);
  if (back === 0) return clock(date, twelveHour);
  if (date.getFullYear() === now.getFullYear()) {
    // A date ahead of the clock (a sender's clock, a time zone slip) is not
    // "this Tuesday": it gets the plain date.
    if (back > 0 && back < 7) return weekday(date);
    return dayMonth(date);
  }
  return `${dayMonth(date)} ${date.getFullYear()}`;
}

// "Synced at": today the time, else day and month, a comma and the time.
export function formatSyncedAt(value: DateInput, twelveHour: boolean, now: Date = new Date()): string {
  const date = toDate(value);
  if (!date) return "";
  if (calendarDaysBetween(date, now) === 0) return clock(date, twelveHour);
  return `${dayMonth(date)}, ${clock(date, twelveHour)}`;
}

// Thread view and printing: "Tue 3 Mar 2024, 21:05".
export function formatFullDate(value: DateInput, twelveHour: boolean): string {
  const date = toDate(value);
  if (!date) return "";
  return `${weekday(date)} ${dayMonth(date)} ${date.getFullYear()}, ${clock(date, twelveHour)}`;
}

// Ages of errors and agent activity. A time a little ahead of the clock
// reads as "just now".
export function formatAge(value: DateInput, now: Date = new Date()): string {
  const date = toDate(value);
  if (!date) return "";
  const seconds = Math.floor((now.getTime() - date.getTime()) / 1000);
  if (seconds < 60) return "just now";
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.floor(hours / 24)}d ago`;
}

// Snooze targets: "Today 6:00 PM", "Tomorrow 9:00 AM", "Mon 9:00 AM" within
// the coming week, else "3 Mar, 9:00 AM".
export function formatSnoozeTime(value: DateInput, twelveHour: boolean, now: Date = new Date()): string {
  const date = toDate(value);
  if (!date) return "";
  const ahead = calendarDaysBetween(now, date);
  const time = clock(date, twelveHour);
  if (ahead === 0) return `Today ${time}`;
  if (ahead === 1) return `Tomorrow ${time}`;
  if (ahead > 1 && ahead < 7) return `${weekday(date)} ${time}`;
  return `${dayMonth(date)}, ${time}`;
}

const sizeUnits = ["KB", "MB", "GB"];

// Byte sizes in steps of 1024: one decimal under 10, none from 10 up. The
// unit is chosen after rounding, so 1048575 bytes is "1.0 MB", not "1024 KB".
export function formatBytes(size: unknown): string {
  if (typeof size !== "number" || !Number.isFinite(size) || size < 0) return "0 B";
  if (size < 1024) return `${Math.floor(size)} B`;
  let value = size / 1024;
  let unit = 0;
  for (;;) {
    const text = value < 10 ? value.toFixed(1) : value.toFixed(0);
    const shown = Number(text);
    if (shown >= 1024 && unit < sizeUnits.length - 1) {
      value /= 1024;
      unit += 1;
      continue;
    }
    if (shown >= 10 && text.includes(".")) return `${value.toFixed(0)} ${sizeUnits[unit]}`;
    return `${text} ${sizeUnits[unit]}`;
  }
}
