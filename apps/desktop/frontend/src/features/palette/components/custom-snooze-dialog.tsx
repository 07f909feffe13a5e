// The custom snooze dialog: a date from a month calendar and a typed time.
// Loaded on first use.
import { Popover } from "radix-ui";
import { CalendarDays } from "lucide-react";
import { useState } from "react";
import { Dialog } from "@/components/dialog";
import { Button } from "@/components/ui/button";
import { Spinner } from "@/components/ui/spinner";
import { cn } from "@/lib/cn";
import type { SnoozeTarget } from "@/lib/overlays";
import { customSnoozeStart } from "@/lib/snooze-choices";
import { formatTime, parseTime, stepTime } from "@/lib/time-field";
import { useHour12 } from "@/lib/use-time-format";
import { MonthGrid } from "./month-grid";

const field =
  "flex h-9 w-full items-center gap-2 rounded-md border bg-background px-3 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring";

export function dateLabel(d: Date | null): string {
  if (!d) return "Select date";
  const weekday = d.toLocaleDateString("en-GB", { weekday: "short" });
  const month = d.toLocaleDateString("en-GB", { month: "short" });
  return `${weekday}, ${d.getDate()} ${month}`;
}

export function TimeField({
  minutes,
  hour12,
  onChange,
  id,
}: {
  minutes: number | null;
  hour12: boolean;
  onChange: (minutes: number | null) => void;
  id: string;
}) {
  const [text, setText] = useState(() => (minutes === null ? "" : formatTime(minutes, hour12)));
  const set = (next: number) => {
    setText(formatTime(next, hour12));
    onChange(next);
  };
  return (
    <input
      id={id}
      className={field}
      value={text}
      placeholder={hour12 ? "9:30 AM" : "09:30"}
      inputMode="text"
      autoComplete="off"
      spellCheck={false}
      onChange={(e) => {
        setText(e.target.value);
        onChange(parseTime(e.target.value));
      }}
      onBlur={() => {
        if (minutes !== null) setText(formatTime(minutes, hour12));
      }}
      onKeyDown={(e) => {
        if (e.key !== "ArrowUp" && e.key !== "ArrowDown") return;
        e.preventDefault();
        const by = (e.shiftKey ? 60 : 1) * (e.key === "ArrowUp" ? 1 : -1);
        set(stepTime(minutes ?? 9 * 60, minutes === null ? 0 : by));
      }}
    />
  );
}

export default function CustomSnoozeDialog({
  target,
  onClose,
  onSnooze,
}: {
  target: SnoozeTarget;
  onClose: () => void;
  onSnooze: (t: SnoozeTarget, wakeAt: Date) => unknown;
}) {
  const hour12 = useHour12();
  const [now] = useState(() => new Date());
  const start = customSnoozeStart(now);
  const [date, setDate] = useState<Date | null>(new Date(start.getFullYear(), start.getMonth(), start.getDate()));
  const [minutes, setMinutes] = useState<number | null>(start.getHours() * 60);
  const [calendar, setCalendar] = useState(false);
  const [running, setRunning] = useState(false);

  const wakeAt =
    date && minutes !== null ? new Date(date.getFullYear(), date.getMonth(), date.getDate(), Math.floor(minutes / 60), minutes % 60) : null;
  const ready = wakeAt !== null && wakeAt.getTime() > Date.now() && !running;

  const submit = async () => {
    if (!ready || !wakeAt) return;
    setRunning(true);
    try {
      await onSnooze(target, wakeAt);
      onClose();
    } catch {
      setRunning(false);
    }
  };

  return (
    <Dialog open onOpenChange={(o) => o || onClose()} title="Snooze until..." className="w-[360px]">
      <form
        className="mt-4 flex flex-col gap-3"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <div className="flex flex-col gap-1.5">
          <span id="snooze-date-label" className="text-sm font-medium">
            Date
          </span>
          <Popover.Root open={calendar} onOpenChange={setCalendar}>
            <Popover.Trigger asChild>
              <button type="button" aria-labelledby="snooze-date-label snooze-date-value" className={cn(field, "text-left")}>
                <CalendarDays className="size-4 text-muted-foreground" aria-hidden />
                <span id="snooze-date-value" className={cn(!date && "text-muted-foreground")}>
                  {dateLabel(date)}
                </span>
              </button>
            </Popover.Trigger>
            <Popover.Portal>
              <Popover.Content
                aria-label="Choose a date"
                // The calendar puts the focus on the chosen day itself.
                onOpenAutoFocus={(e) => e.preventDefault()}
                align="start" sideOffset={4} className="z-50 rounded-lg border bg-popover text-popover-foreground shadow-md">
                <MonthGrid
                  value={date}
                  today={now}
                  onChoose={(d) => {
                    setDate(d);
                    setCalendar(false);
                  }}
                />
              </Popover.Content>
            </Popover.Portal>
          </Popover.Root>
        </div>
        <div className="flex flex-col gap-1.5">
          <label htmlFor="snooze-time" className="text-sm font-medium">
            Time
          </label>
          <TimeField id="snooze-time" minutes={minutes} hour12={hour12} onChange={setMinutes} />
        </div>
        <div className="mt-3 flex justify-end gap-2">
          <Button onClick={onClose}>Cancel</Button>
          <Button type="submit" variant="default" disabled={!ready}>
            {running ? <Spinner className="size-3.5" /> : null}
            Snooze
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
