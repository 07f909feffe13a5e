import { api } from "@/lib/api";
import type { RemoteCutoff, RemotePage, SearchInput, ThreadListItem } from "@/lib/list-types";
import type { SessionDeps } from "./session";

export const searchLocal = (input: SearchInput) => api.Search.Local(input) as Promise<ThreadListItem[] | null>;
export const searchLocalCount = (input: SearchInput) => api.Search.LocalCount(input) as Promise<number>;

export const sessionCalls: Pick<SessionDeps, "cutoff" | "page" | "endSearch"> = {
  cutoff: (input) => api.RemoteSearch.Cutoff(input) as Promise<RemoteCutoff>,
  page: (input) => api.RemoteSearch.Page(input) as Promise<RemotePage>,
  endSearch: (id) => api.RemoteSearch.EndSearch(id),
};
