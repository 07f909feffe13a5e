import { useQuery } from "@tanstack/react-query";
import { twelveHourClock } from "./format";
import { hourCycleQuery, timeFormatQuery } from "./queries";

// Whether this user's clock times use the twelve-hour clock.
export function useHour12(): boolean {
  const format = useQuery(timeFormatQuery).data;
  const cycle = useQuery({ ...hourCycleQuery, enabled: format === "system" }).data;
  return twelveHourClock(format, cycle);
}
