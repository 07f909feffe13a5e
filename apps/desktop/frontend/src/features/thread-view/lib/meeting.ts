// What the meeting card shows of an invitation.
import { monthNames, weekdayNames } from "@/lib/format";
import type { MeetingRequest } from "./types";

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
  return p ? { month: monthNames[p.month]!.toUpperCase(), day: String(p.day) } : { month: "", day: "" };
}

export function meetingDate(m: MeetingRequest): string {
  const p = parts(m);
  return p ? `${weekdayNames[p.weekday]}, ${p.day} ${monthNames[p.month]}` : "";
}
