import { Outlet, useNavigate, useRouter } from "@tanstack/react-router";
import { useEffect } from "react";
import { ScreenBoundary } from "@/components/screen-boundary";
import { screenData } from "@/components/screen-data";
import { ActionsHost } from "@/features/actions";
import { accountDialogs, AccountOverlays, useAccountDialogs, useAccountHooks } from "@/features/accounts";
import { ComposerDialog, reopenUndoneDraft } from "@/features/composer";
import { AddAccountDialog } from "@/features/onboarding";
import { OverlayDialogs } from "@/features/palette";
import { SettingsDialog } from "@/features/settings";
import { Sidebar } from "@/features/sidebar";
import { useInboxZeroLearning } from "@/features/thread-list";
import { trackThreadDrags } from "@/lib/drag";
import { markFrame, watchFirstRows } from "@/lib/first-rows";
import { useEvent } from "@/lib/events";
import { mayOpenOverlay, overlays, useOverlay } from "@/lib/overlays";
import { useSidebarOpen } from "@/lib/sidebar-open";
import { useAppSearchSlice } from "@/lib/route-state";
import type { AppSearch } from "@/lib/search-params";
import { useKeyboard } from "./use-keyboard";
import { useSyncUpdated } from "./use-sync-updated";

// Every route sits in this layout: the sidebar, the route's own area, and
// the dialogs that open over any route. The minimised drafts and the
// add-account dialog join it with their screens.
//
// The window's three panes: the sidebar (16rem, collapsible off-canvas), then
// the route's area, which holds the thread list (26rem) and the
// conversation (the rest). The window never gets smaller than 1000x640; a
// browser viewport that does scrolls rather than squeezing the panes.
export function RootLayout() {
  const settingsOpen = useAppSearchSlice((s) => s.settings !== undefined);
  const router = useRouter();
  const sidebarShown = useSidebarOpen();
  const accountHooks = useAccountHooks();
  const navigate = useNavigate();
  const overlay = useOverlay();
  const { addAccount } = useAccountDialogs();
  useSyncUpdated();
  useInboxZeroLearning();
  useEffect(() => trackThreadDrags(), []);
  useEffect(() => {
    markFrame();
    return watchFirstRows();
  }, []);
  useEvent("menu:command-palette", () => {
    if (mayOpenOverlay(router.state.location.search as AppSearch)) overlays.open("palette");
  });
  useEvent("menu:keyboard-shortcuts", () => {
    if (mayOpenOverlay(router.state.location.search as AppSearch)) overlays.open("shortcuts");
  });
  return (
    <div className="flex h-full min-h-[640px] min-w-[1000px] overflow-hidden bg-background">
      <div
        data-testid="sidebar-column"
        data-state={sidebarShown ? "open" : "closed"}
        inert={!sidebarShown}
        className="w-64 shrink-0 transition-[margin] duration-200 ease-out data-[state=closed]:-ml-64 motion-reduce:transition-none"
      >
        <ScreenBoundary
          screen="sidebar"
          fallback="The sidebar couldn't be shown."
          tone="sidebar"
          reread={screenData.sidebar}
          className="border-r border-sidebar-border"
        >
          <Sidebar />
        </ScreenBoundary>
      </div>
      <main className="flex min-w-0 flex-1">
        <Outlet />
      </main>
      <ScreenBoundary
        screen="palette"
        fallback="The command palette couldn't be shown."
        reread={screenData.palette}
        dialog={{ title: "Command Palette", open: overlay !== null, onClose: () => overlays.close() }}
      >
        <OverlayDialogs />
      </ScreenBoundary>
      <ScreenBoundary
        screen="settings"
        fallback="Settings couldn't be shown."
        reread={screenData.settings}
        dialog={{
          title: "Settings",
          open: settingsOpen,
          onClose: () => void navigate({ to: ".", search: (prev) => ({ ...prev, settings: undefined }) }),
        }}
      >
        <SettingsDialog accountHooks={accountHooks} />
      </ScreenBoundary>
      <ScreenBoundary
        screen="onboarding"
        fallback="Account setup couldn't be shown."
        dialog={{ title: "Add account", open: addAccount, onClose: () => accountDialogs.closeAddAccount() }}
      >
        <AddAccountDialog />
      </ScreenBoundary>
      <AccountOverlays />
      <ComposerDialog />
      <ActionsHost openDraft={reopenUndoneDraft} />
      <KeyboardCommands />
    </div>
  );
}

// The commands read the whole address, so they render again on every change
// to it; on their own, that never renders the layout and all it holds.
function KeyboardCommands() {
  useKeyboard();
  return null;
}
