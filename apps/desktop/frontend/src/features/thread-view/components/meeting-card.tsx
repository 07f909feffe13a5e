// A meeting invitation carried by a message, with its reply buttons.
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { api } from "@/lib/api";
import { formatClock } from "@/lib/format";
import { queryKeys } from "@/lib/query-keys";
import { useHour12 } from "@/lib/use-time-format";
import { cn } from "@/lib/cn";
import { meetingBadge, meetingDate, meetingCancelled } from "../lib/meeting";
import type { MeetingRequest } from "../lib/types";
import { Spinner } from "./ui";

const answers = [
  { label: "Yes", response: "accept", pressed: "accepted" },
  { label: "Maybe", response: "tentative", pressed: "tentative" },
  { label: "No", response: "decline", pressed: "declined" },
] as const;

export function MeetingCard({ meeting, threadId }: { meeting: MeetingRequest; threadId: string }) {
  const hour12 = useHour12();
  const client = useQueryClient();
  const respond = useMutation({
    mutationFn: (response: string) => api.Meetings.Respond({ message_id: meeting.message_id, response }),
    onSuccess: () => client.invalidateQueries({ queryKey: queryKeys.threadOf(threadId) }),
  });
  const cancelled = meetingCancelled(meeting);
  const badge = meetingBadge(meeting);
  const span = meeting.all_day
    ? "All day"
    : `${formatClock(meeting.starts_at, hour12)} – ${formatClock(meeting.ends_at, hour12)}${meeting.tz_label ? ` · ${meeting.tz_label}` : ""}`;
  const guests = meeting.attendees?.length ?? 0;
  const organizer = meeting.organizer ? meeting.organizer.name || meeting.organizer.email : "";
  const who = [organizer ? `Organized by ${organizer}` : "", guests > 0 ? `${guests} guest${guests > 1 ? "s" : ""}` : ""]
    .filter(Boolean)
    .join(" · ");
  return (
    <section aria-label="Meeting invitation" className="mx-4 mb-2 flex gap-3 rounded-lg border bg-card p-3 text-sm">
      <div aria-hidden className="flex size-12 shrink-0 flex-col items-center justify-center rounded-md border bg-muted">
        <span className="text-[10px] font-semibold tracking-wide text-foreground">{badge.month}</span>
        <span className="text-lg font-semibold leading-none">{badge.day}</span>
      </div>
      <div className="min-w-0 flex-1 space-y-0.5">
        <p className={cn("font-medium", cancelled && "line-through")}>{meeting.summary || "(No title)"}</p>
        <p className="text-muted-foreground">
          {meetingDate(meeting)} · {span}
        </p>
        {meeting.location ? <p className="text-muted-foreground">{meeting.location}</p> : null}
        {who ? <p className="text-muted-foreground">{who}</p> : null}
        {meeting.recurrence ? <p className="text-muted-foreground">{meeting.recurrence}</p> : null}
        {cancelled ? <p className="text-destructive">This meeting was cancelled.</p> : null}
        {!cancelled && meeting.is_attendee ? (
          <>
            {meeting.needs_response ? (
              <p>This invitation was updated. Please respond again.</p>
            ) : meeting.my_response ? (
              <p className="text-muted-foreground">You responded. Tap to change.</p>
            ) : null}
            <div className="flex gap-2 pt-1" role="group" aria-label="Respond">
              {answers.map((a) => (
                <button
                  key={a.response}
                  type="button"
                  aria-pressed={meeting.my_response === a.pressed}
                  disabled={respond.isPending}
                  onClick={() => respond.mutate(a.response)}
                  className="inline-flex h-7 min-w-14 items-center justify-center gap-1 rounded-md border px-3 text-xs font-medium outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50 aria-pressed:border-primary aria-pressed:bg-primary aria-pressed:text-primary-foreground"
                >
                  {respond.isPending && respond.variables === a.response ? <Spinner className="size-3" /> : null}
                  {a.label}
                </button>
              ))}
            </div>
            {respond.isError ? (
              <p role="alert" className="text-destructive">
                Couldn’t send your response. It’ll retry from the outbox.
              </p>
            ) : null}
          </>
        ) : null}
      </div>
    </section>
  );
}
