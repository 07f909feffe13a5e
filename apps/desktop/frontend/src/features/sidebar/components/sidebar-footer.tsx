import { useQuery } from "@tanstack/react-query";
import { useNavigate } from "@tanstack/react-router";
import { RefreshCw, Settings } from "lucide-react";
import { Tooltip } from "@/components/ui/tooltip";
import { useActivitySnapshot } from "@/lib/activity";
import { api } from "@/lib/api";
import { cn } from "@/lib/cn";
import { updateQuery } from "@/lib/queries";
import { ActivityIndicator } from "./activity-indicator";

const iconButton =
  "relative flex size-8 shrink-0 items-center justify-center rounded-md text-sidebar-muted-foreground outline-none hover:bg-sidebar-hover hover:text-sidebar-foreground focus-visible:ring-2 focus-visible:ring-sidebar-ring";

export function SidebarFooter() {
  const snapshot = useActivitySnapshot();
  const running = (snapshot?.operations?.length ?? 0) > 0;
  // The root keeps the release status; the sidebar only reads it.
  const update = useQuery({ ...updateQuery, enabled: false }).data;
  const updateAvailable = update?.available === true;
  const navigate = useNavigate();
  return (
    <div className="flex h-12 shrink-0 items-center gap-1 border-t border-sidebar-border px-2">
      <ActivityIndicator snapshot={snapshot} />
      <Tooltip content="Refresh all accounts">
        <button
          type="button"
          aria-label="Refresh all accounts"
          className={iconButton}
          onClick={() => void api.Network.RefreshAll().catch((e) => console.error("Refresh failed", e))}
        >
          <RefreshCw className={cn("size-4", running && "animate-spin motion-reduce:animate-none")} aria-hidden data-spinning={running || undefined} />
        </button>
      </Tooltip>
      <Tooltip content={updateAvailable ? "Settings · Update available" : "Settings"}>
        <button
          type="button"
          aria-label={updateAvailable ? "Settings, Update available" : "Settings"}
          className={iconButton}
          onClick={() => void navigate({ to: ".", search: (prev: object) => ({ ...prev, settings: "general" }) } as never)}
        >
          <Settings className="size-4" aria-hidden />
          {updateAvailable ? <span className="absolute right-1.5 top-1.5 size-1.5 rounded-full bg-sidebar-primary" aria-hidden /> : null}
        </button>
      </Tooltip>
    </div>
  );
}
