// A month calendar: a grid of days, earlier days disabled, moved through
// with the arrow keys (a day or a week at a time) and Page Up/Down (a month).
import { ChevronLeft, ChevronRight } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { cn } from "@/lib/cn";

const weekdays = ["Mo", "Tu", "We", "Th", "Fr", "Sa", "Su"];
const dayMs = 24 * 60 * 60 * 1000;

const startOfDay = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate());
const addDays = (d: Date, n: number) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);
const sameDay = (a: Date, b: Date) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

export function MonthGrid({ value, today, onChoose }: { value: Date | null; today: Date; onChoose: (d: Date) => void }) {
  const first = startOfDay(today);
  const [focus, setFocus] = useState(() => startOfDay(value && value >= first ? value : first));
  const grid = useRef<HTMLTableElement>(null);
  const month = new Date(focus.getFullYear(), focus.getMonth(), 1);
  // Weeks start on Monday.
  const lead = (month.getDay() + 6) % 7;
  const start = addDays(month, -lead);
  const weeks = Math.ceil((lead + new Date(focus.getFullYear(), focus.getMonth() + 1, 0).getDate()) / 7);

  useEffect(() => {
    grid.current?.querySelector<HTMLButtonElement>('button[tabindex="0"]')?.focus();
  }, [focus]);

  const move = (d: Date) => setFocus(d < first ? first : d);
  const shiftMonth = (n: number) => move(new Date(focus.getFullYear(), focus.getMonth() + n, Math.min(focus.getDate(), 28)));
  const onKey = (e: KeyboardEvent) => {
    const by: Record<string, number> = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -7, ArrowDown: 7 };
    if (e.key in by) move(addDays(focus, by[e.key]!));
    else if (e.key === "PageUp") shiftMonth(-1);
    else if (e.key === "PageDown") shiftMonth(1);
    else return;
    e.preventDefault();
  };

  const title = month.toLocaleDateString("en-GB", { month: "long", year: "numeric" });
  const canGoBack = month > first;
  return (
    <div className="p-3">
      <div className="mb-2 flex items-center justify-between">
        <button
          type="button"
          aria-label="Previous month"
          disabled={!canGoBack}
          onClick={() => shiftMonth(-1)}
          className="rounded-md p-1 text-muted-foreground outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-40"
        >
          <ChevronLeft className="size-4" aria-hidden />
        </button>
        <span className="text-sm font-medium" aria-live="polite">
          {title}
        </span>
        <button
          type="button"
          aria-label="Next month"
          onClick={() => shiftMonth(1)}
          className="rounded-md p-1 text-muted-foreground outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring"
        >
          <ChevronRight className="size-4" aria-hidden />
        </button>
      </div>
      <table ref={grid} role="grid" aria-label={title} onKeyDown={onKey} className="border-collapse">
        <thead>
          <tr>
            {weekdays.map((w) => (
              <th key={w} scope="col" className="size-8 text-center text-xs font-normal text-muted-foreground">
                {w}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {Array.from({ length: weeks }, (_, w) => (
            <tr key={w}>
              {Array.from({ length: 7 }, (_, i) => {
                const d = new Date(start.getTime() + (w * 7 + i) * dayMs + 12 * 60 * 60 * 1000);
                const day = startOfDay(d);
                const inMonth = day.getMonth() === month.getMonth();
                const past = day < first;
                const chosen = value !== null && sameDay(day, value);
                return (
                  <td key={i} role="gridcell" aria-selected={inMonth ? chosen : undefined} className="p-0 text-center">
                    {inMonth ? (
                      <button
                        type="button"
                        tabIndex={sameDay(day, focus) ? 0 : -1}
                        disabled={past}
                        aria-label={day.toLocaleDateString("en-GB", { weekday: "long", day: "numeric", month: "long", year: "numeric" })}
                        onClick={() => onChoose(day)}
                        className={cn(
                          "size-8 rounded-md text-sm tabular-nums outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring disabled:pointer-events-none disabled:text-muted-foreground disabled:opacity-50",
                          sameDay(day, first) && "font-semibold",
                          chosen && "bg-primary text-primary-foreground hover:bg-primary/90",
                        )}
                      >
                        {day.getDate()}
                      </button>
                    ) : null}
                  </td>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
