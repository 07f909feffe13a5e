// The overlays that open over any route: the command palette, the
// keyboard-shortcuts sheet, a thread's snooze menu and the custom snooze
// dialog (loaded on first use).
import { lazy, Suspense, useMemo } from "react";
import { useCommands } from "../lib/commands";
import { overlays, useOverlayState } from "@/lib/overlays";
import type { EntryActions } from "../lib/entries";
import { Palette } from "./palette";
import { ShortcutsSheet } from "./shortcuts-sheet";
import { SnoozeMenu } from "./snooze-menu";

const CustomSnoozeDialog = lazy(() => import("./custom-snooze-dialog"));

export function OverlayDialogs() {
  const { open, payload } = useOverlayState();
  const { state, run } = useCommands();
  const close = () => overlays.close();
  const actions: EntryActions = useMemo(
    () => ({
      ...run,
      customSnooze: (t) => overlays.open("custom-snooze", { target: t, snoozed: t.snoozed }),
    }),
    // The commands read the route when they run; a fresh set per render is
    // not needed for the palette's entries.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [open],
  );
  return (
    <>
      <Palette open={open === "palette"} onClose={close} state={state} actions={actions} />
      <ShortcutsSheet open={open === "shortcuts"} onClose={close} />
      <SnoozeMenu
        open={open === "snooze-menu"}
        target={payload.target}
        snoozed={payload.snoozed === true}
        anchor={payload.anchor}
        onClose={close}
        onSnooze={run.snooze}
        onUnsnooze={run.unsnooze}
        onCustom={(t) => overlays.open("custom-snooze", { target: t, snoozed: payload.snoozed })}
      />
      {open === "custom-snooze" && payload.target ? (
        <Suspense fallback={null}>
          <CustomSnoozeDialog target={payload.target} onClose={close} onSnooze={run.snooze} />
        </Suspense>
      ) : null}
    </>
  );
}
