// What the meeting card shows of an invitation.
import type { MeetingRequest } from "./types";

const months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const weekdays = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

export function meetingCancelled(m: MeetingRequest): boolean {
  return m.method.toLowerCase() === "cancel" || m.status.toUpperCase() === "CANCELLED";
}

// An all-day event's date is a calendar date: read it in UTC so a reader
// west of Greenwich does not see the day before.
function parts(m: MeetingRequest): { month: number; day: number; weekday: number } | null {
  const d = new Date(m.starts_at);
  if (Number.isNaN(d.getTime())) return null;
  return m.all_day
    ? { month: d.getUTCMonth(), day: d.getUTCDate(), weekday: d.getUTCDay() }
    : { month: d.getMonth(), day: d.getDate(), weekday: d.getDay() };
}

export function meetingBadge(m: MeetingRequest): { month: string; day: string } {
  const p = parts(m);
  return p ? { month: months[p.month]!.toUpperCase(), day: String(p.day) } : { month: "", day: "" };
}

export function meetingDate(m: MeetingRequest): string {
  const p = parts(m);
  return p ? `${weekdays[p.weekday]}, ${p.day} ${months[p.month]}` : "";
}
