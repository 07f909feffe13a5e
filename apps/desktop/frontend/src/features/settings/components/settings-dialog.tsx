// Settings: one dialog with a vertical list of tabs, opened by the
// `settings` search parameter, which also names the tab shown.
import type { ReactNode } from "react";
import { useNavigate } from "@tanstack/react-router";
import { useQuery } from "@tanstack/react-query";
import { Dialog as D, Tabs } from "radix-ui";
import { X } from "lucide-react";
import { ScreenBoundary } from "@/components/screen-boundary";
import { screenData } from "@/components/screen-data";
import { updateQuery } from "@/lib/queries";
import { useAppSearchSlice } from "@/lib/route-state";
import type { SettingsTab } from "@/lib/search-params";
import { AccountsTab, type AccountHooks } from "./accounts-tab";
import { AiTab } from "./ai-tab";
import { FoldersTab } from "./folders-tab";
import { GeneralTab } from "./general-tab";
import { NetworkTab } from "./network-tab";
import { SignaturesTab } from "./signatures-tab";
import { UpdateTab } from "./update-tab";

// The tabs in their order, each with the panel it shows.
const tabs: { value: SettingsTab; label: string; panel: (accountHooks?: AccountHooks) => ReactNode }[] = [
  { value: "general", label: "General", panel: () => <GeneralTab /> },
  { value: "signatures", label: "Signatures", panel: () => <SignaturesTab /> },
  { value: "accounts", label: "Accounts", panel: (hooks) => <AccountsTab hooks={hooks} /> },
  { value: "folders", label: "Folders", panel: () => <FoldersTab /> },
  { value: "network", label: "Network", panel: () => <NetworkTab /> },
  { value: "ai", label: "AI", panel: () => <AiTab /> },
  { value: "update", label: "Update", panel: () => <UpdateTab /> },
];

export type { AccountHooks };

export function SettingsDialog({ accountHooks }: { accountHooks?: AccountHooks }) {
  const settings = useAppSearchSlice((s) => s.settings);
  const navigate = useNavigate();
  const open = settings !== undefined;
  const update = useQuery({ ...updateQuery, enabled: false }).data;
  const updateAvailable = update?.available === true;
  const setTab = (tab: SettingsTab | undefined) =>
    void navigate({ to: ".", search: (prev) => ({ ...prev, settings: tab }), replace: tab !== undefined });

  return (
    <D.Root open={open} onOpenChange={(o) => !o && setTab(undefined)}>
      <D.Portal>
        <D.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <D.Content
          aria-describedby={undefined}
          className="fixed left-1/2 top-1/2 z-50 flex h-[min(36rem,calc(100%-2rem))] w-[min(52rem,calc(100%-2rem))] -translate-x-1/2 -translate-y-1/2 flex-col overflow-hidden rounded-xl border bg-popover text-popover-foreground shadow-lg outline-none"
        >
          <div className="flex h-12 shrink-0 items-center justify-between border-b px-4">
            <D.Title className="text-base font-semibold">Settings</D.Title>
            <D.Close
              aria-label="Close"
              className="rounded-md p-1 text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring"
            >
              <X className="size-4" />
            </D.Close>
          </div>
          {open ? (
            <Tabs.Root
              orientation="vertical"
              value={settings}
              onValueChange={(v) => setTab(v as SettingsTab)}
              className="flex min-h-0 flex-1"
            >
              <Tabs.List aria-label="Settings" className="flex w-44 shrink-0 flex-col gap-0.5 border-r bg-muted/50 p-2">
                {tabs.map((t) => (
                  <Tabs.Trigger
                    key={t.value}
                    value={t.value}
                    aria-label={t.value === "update" && updateAvailable ? "Update, Update available" : undefined}
                    className="flex items-center justify-between rounded-md px-3 py-1.5 text-left text-sm text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring data-[state=active]:bg-accent data-[state=active]:font-medium data-[state=active]:text-foreground"
                  >
                    {t.label}
                    {t.value === "update" && updateAvailable ? <span aria-hidden className="size-2 rounded-full bg-primary" /> : null}
                  </Tabs.Trigger>
                ))}
              </Tabs.List>
              <div className="min-w-0 flex-1 overflow-y-auto p-6">
                {tabs.map((t) => (
                  <Tabs.Content key={t.value} value={t.value} className="outline-none">
                    <ScreenBoundary
                      screen={`settings ${t.value}`}
                      fallback="This page of Settings couldn't be shown."
                      reread={screenData.settings}
                    >
                      {t.panel(accountHooks)}
                    </ScreenBoundary>
                  </Tabs.Content>
                ))}
              </div>
            </Tabs.Root>
          ) : null}
        </D.Content>
      </D.Portal>
    </D.Root>
  );
}
