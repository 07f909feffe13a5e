import { useNavigate, useRouter } from "@tanstack/react-router";
import type { DragEventHandler, MouseEvent, ReactNode } from "react";
import { cn } from "@/lib/cn";
import type { AppSearch } from "@/lib/search-params";

export const rowClass =
  "flex h-8 items-center gap-2.5 rounded-md px-2.5 text-sm text-sidebar-foreground outline-none hover:bg-sidebar-hover focus-visible:ring-2 focus-visible:ring-sidebar-ring data-[active=true]:bg-sidebar-active data-[active=true]:font-medium data-[active=true]:text-sidebar-accent-foreground";

// One entry of the column: icon, name and count, opening its route.
export function SidebarRow({
  to,
  params,
  search,
  active,
  icon,
  name,
  badge,
  dropMarked,
  onDragOver,
  onDragLeave,
  onDrop,
  testId,
}: {
  to: string;
  params?: Record<string, string>;
  search: AppSearch;
  active: boolean;
  icon: ReactNode;
  name: string;
  badge: number | null;
  dropMarked?: boolean;
  onDragOver?: DragEventHandler;
  onDragLeave?: DragEventHandler;
  onDrop?: DragEventHandler;
  testId?: string;
}) {
  // A plain link rather than the router's: the router would mark the row
  // current by its path alone, while a row here is current only while no
  // search runs (the caller's `active`).
  const router = useRouter();
  const navigate = useNavigate();
  const target = { to, params, search } as never;
  const href = router.history.createHref(router.buildLocation(target).href);
  const onClick = (event: MouseEvent) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    event.preventDefault();
    void navigate(target);
  };
  return (
    <a
      href={href}
      onClick={onClick}
      data-active={active}
      data-drop-target={dropMarked || undefined}
      data-testid={testId}
      aria-current={active ? "page" : undefined}
      className={cn(rowClass, dropMarked && "bg-sidebar-primary/25 ring-2 ring-sidebar-primary")}
      onDragOver={onDragOver}
      onDragEnter={onDragOver}
      onDragLeave={onDragLeave}
      onDrop={onDrop}
      draggable={false}
    >
      <span className="flex size-4 shrink-0 items-center justify-center text-sidebar-muted-foreground [&>svg]:size-4">{icon}</span>
      <span className="min-w-0 flex-1 truncate">{name}</span>
      {badge !== null ? (
        <span className="shrink-0 text-xs tabular-nums text-sidebar-muted-foreground" data-testid="badge">
          {badge.toLocaleString("en-US")}
        </span>
      ) : null}
    </a>
  );
}
