import { useEffect, useRef, useState } from "react";
import { api } from "./api";
import { useEvent } from "./events";

export interface ActivitySnapshot {
  operations: { id: string; label: string; started_at: string; stage: string }[];
  tunnel: { state: string; detail: string };
  errors: { label: string; message: string; at: string }[];
  unseen_errors: number;
  last_synced_at: string;
}

// The program's activity (running operations, tunnel, recent errors) as the
// activity indicator shows it. Every "activity:changed" replaces it; the
// snapshot asked for at first is used only when no event came before its
// answer, since an event is always the newer of the two.
export function useActivitySnapshot(): ActivitySnapshot | undefined {
  const [snapshot, setSnapshot] = useState<ActivitySnapshot>();
  const eventSeen = useRef(false);
  useEvent("activity:changed", (data) => {
    eventSeen.current = true;
    setSnapshot(data as ActivitySnapshot);
  });
  useEffect(() => {
    let live = true;
    api.Network.ActivitySnapshot().then(
      (first) => {
        if (live && !eventSeen.current) setSnapshot(first as ActivitySnapshot);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  return snapshot;
}
