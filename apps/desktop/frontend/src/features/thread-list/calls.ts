// The bound calls the list makes, with their records.
import { api } from "@/lib/api";
import type { ThreadListItem } from "@/lib/list-types";
import type { ThreadListKey } from "@/lib/types";

export interface ThreadListInput extends ThreadListKey {
  limit: number;
  after: string;
}

export const listThreads = (input: ThreadListInput) => api.Threads.List(input) as Promise<ThreadListItem[] | null>;
