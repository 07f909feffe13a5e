// What the main window keeps for accounts outside Settings: the reconnect
// dialog, and an unfinished removal picked up again after a restart (the
// program carries the cleanup on; the page shows where it stands).
import { useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { removalController } from "../lib/account-removal";
import { ReconnectDialog } from "./reconnect-dialog";

export function AccountOverlays() {
  const queryClient = useQueryClient();
  useEffect(() => {
    void removalController(queryClient).resume();
  }, [queryClient]);
  return <ReconnectDialog />;
}
