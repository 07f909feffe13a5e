import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { foldersQuery, sidebarQuery } from "@/lib/queries";
import { queryKeys } from "@/lib/query-keys";
import type { Folder } from "@/lib/types";
import { InboxZeroMemory, inboxEntries, oneLiners, timeOfDay, type TimeOfDay } from "../inbox-zero";

// The memory lives in the query cache for as long as the page runs.
const memoryKey = queryKeys.inboxZero;

export function useInboxZeroMemory(): InboxZeroMemory {
  const queryClient = useQueryClient();
  // A refetch of every query must not start the memory over.
  const existing = () => queryClient.getQueryData<InboxZeroMemory>(memoryKey) ?? new InboxZeroMemory();
  return useQuery({ queryKey: memoryKey, queryFn: existing, staleTime: Infinity, gcTime: Infinity, initialData: existing }).data;
}

// Keeps the memory learning for as long as the page runs, whatever list is
// on screen: each new sidebar result, with every account's own folders read
// alongside it, says which inboxes hold threads.
export function useInboxZeroLearning(): void {
  const queryClient = useQueryClient();
  const memory = useInboxZeroMemory();
  const sidebar = useQuery(sidebarQuery).data;
  const generation = useRef(0);
  useEffect(() => {
    if (!sidebar) return;
    const mine = ++generation.current;
    const accounts = sidebar.accounts ?? [];
    void Promise.allSettled(
      accounts.map((a) =>
        queryClient.fetchQuery({ ...foldersQuery(a.account.id), staleTime: 0 }),
      ),
    ).then((answers) => {
      // A newer sidebar result has taken over.
      if (mine !== generation.current) return;
      const own = answers.flatMap((r) => (r.status === "fulfilled" && Array.isArray(r.value) ? [r.value as Folder[]] : []));
      memory.learn(inboxEntries([...accounts.map((a) => a.folders ?? []), ...own]));
    });
  }, [sidebar, memory, queryClient]);
}

export function InboxZero({ inboxKey, justEmptied }: { inboxKey: string; justEmptied: boolean }) {
  const memory = useInboxZeroMemory();
  const [index] = useState(() => memory.showEmpty(inboxKey, justEmptied));
  useEffect(() => memory.onScreen(inboxKey), [memory, inboxKey]);
  const hour = useRef(new Date().getHours()).current;
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-4 p-8 text-center">
      <Picture time={timeOfDay(hour)} />
      <p className="max-w-[18rem] text-sm text-muted-foreground">{oneLiners[index]}</p>
    </div>
  );
}

const sky: Record<TimeOfDay, [string, string]> = {
  morning: ["#fde7c8", "#f9c98b"],
  afternoon: ["#cfe6fb", "#9ccaf3"],
  evening: ["#f7c1a8", "#c98bb9"],
  night: ["#2b3560", "#151b36"],
};

function Picture({ time }: { time: TimeOfDay }) {
  const [top, bottom] = sky[time];
  const id = `sky-${time}`;
  return (
    <svg viewBox="0 0 224 128" aria-hidden className="w-[14rem] rounded-xl" data-time-of-day={time}>
      <defs>
        <linearGradient id={id} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stopColor={top} />
          <stop offset="1" stopColor={bottom} />
        </linearGradient>
      </defs>
      <rect width="224" height="128" fill={`url(#${id})`} />
      {time === "night" ? (
        <>
          <circle cx="164" cy="38" r="14" fill="#f4efd9" />
          <circle cx="170" cy="33" r="12" fill={top} />
          {[
            [40, 26],
            [70, 46],
            [104, 20],
            [130, 52],
            [196, 64],
            [24, 58],
          ].map(([x, y]) => (
            <circle key={`${x}-${y}`} cx={x} cy={y} r="1.4" fill="#f4efd9" />
          ))}
        </>
      ) : (
        <circle
          cx={time === "afternoon" ? 150 : time === "morning" ? 60 : 168}
          cy={time === "afternoon" ? 36 : 78}
          r="18"
          fill={time === "evening" ? "#f28b5b" : "#fbbf24"}
        />
      )}
      <path d="M0 100 Q56 78 112 96 T224 90 V128 H0Z" fill={time === "night" ? "#0f1428" : "#7aa874"} opacity="0.9" />
      <path d="M0 112 Q70 96 140 110 T224 106 V128 H0Z" fill={time === "night" ? "#0b0f1f" : "#5f8d5a"} />
    </svg>
  );
}
