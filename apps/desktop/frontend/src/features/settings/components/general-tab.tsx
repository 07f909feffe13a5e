import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { Button } from "@/components/ui/button";
import { Select } from "@/components/ui/select";
import { Switch } from "@/components/ui/switch";
import { api } from "@/lib/api";
import { errorMessage } from "@/lib/errors";
import { hourCycleQuery, remoteImagesQuery, themeQuery, timeFormatQuery } from "@/lib/queries";
import { queryKeys } from "@/lib/query-keys";
import { applyTheme, isThemeSetting, storeTheme } from "@/lib/theme";
import type { ThemeSetting, TimeFormatSetting } from "@/lib/types";
import { imageAllowlistQuery, notificationsQuery, pollIntervalQuery } from "../api/queries";
import { saveFallback, useSetting } from "../api/use-setting";
import { plural } from "../lib/logic";
import { AllowedSendersDialog } from "./allowed-senders-dialog";
import { Section } from "./section";

const themes = [
  { value: "system", label: "System" },
  { value: "light", label: "Light" },
  { value: "dark", label: "Dark" },
];

const intervals = [
  { value: "60", label: "Every minute" },
  { value: "120", label: "Every 2 minutes" },
  { value: "300", label: "Every 5 minutes" },
  { value: "900", label: "Every 15 minutes" },
  { value: "1800", label: "Every 30 minutes" },
];

function ThemeSection() {
  const client = useQueryClient();
  const theme = useQuery(themeQuery).data;
  // The choice shows and applies at once; the getter's answer afterwards
  // decides, so a failed save falls back to what the program kept.
  const save = useMutation({
    mutationFn: (value: ThemeSetting) => api.Settings.SetTheme(value),
    onMutate: (value) => {
      client.setQueryData(queryKeys.theme, value);
      storeTheme(value);
      applyTheme(value);
    },
    onSettled: () => client.invalidateQueries({ queryKey: queryKeys.theme }),
  });
  return (
    <Section
      title="Appearance"
      description="Use a light or dark theme, or match this computer."
      error={save.isError ? errorMessage(save.error, saveFallback) : undefined}
      control={
        <Select
          aria-label="Appearance"
          value={isThemeSetting(theme) ? theme : "system"}
          options={themes}
          onChange={(e) => save.mutate(e.target.value as ThemeSetting)}
        />
      }
    />
  );
}

function SenderSummary() {
  const senders = useQuery(imageAllowlistQuery).data ?? [];
  const [managing, setManaging] = useState(false);
  return (
    <div className="flex items-center justify-between gap-4 rounded-md border px-3 py-2">
      <p className="text-sm text-muted-foreground">
        {senders.length === 0
          ? "No senders yet. Use “Always show for this sender” in a message to add one."
          : `${senders.length} ${plural(senders.length, "sender", "senders")} can load images without asking.`}
      </p>
      {senders.length > 0 ? (
        <Button size="sm" onClick={() => setManaging(true)}>
          Manage
        </Button>
      ) : null}
      <AllowedSendersDialog open={managing} onOpenChange={setManaging} senders={senders} />
    </div>
  );
}

export function GeneralTab() {
  const notifications = useSetting(notificationsQuery, (on: boolean) => api.Settings.SetNotificationsEnabled(on));
  const poll = useSetting(pollIntervalQuery, (s: number) => api.Settings.SetPollIntervalSeconds(s));
  const timeFormat = useSetting(timeFormatQuery, (f: TimeFormatSetting) => api.Settings.SetTimeFormat(f));
  const hourCycle = useQuery(hourCycleQuery).data;
  const images = useSetting(remoteImagesQuery, (on: boolean) => api.Settings.SetRemoteImagesAlwaysLoad(on));

  const timeFormats = [
    { value: "system", label: `System (${hourCycle === "12" ? "12" : "24"}-hour)` },
    { value: "24", label: "24-hour" },
    { value: "12", label: "12-hour" },
  ];
  const pollValue = String(poll.value ?? 300);

  return (
    <div>
      <ThemeSection />
      <Section
        title="Notifications"
        description="Show a desktop notification for new inbox mail."
        error={notifications.error}
        control={
          <Switch label="New-mail notifications" checked={notifications.value ?? true} onCheckedChange={notifications.set} />
        }
      />
      <Section
        title="Check for mail"
        description="How often accounts are polled for new mail."
        error={poll.error}
        control={
          <Select
            aria-label="Check for mail"
            value={pollValue}
            options={intervals.some((i) => i.value === pollValue) ? intervals : [...intervals, { value: pollValue, label: `Every ${pollValue} seconds` }]}
            onChange={(e) => poll.set(Number(e.target.value))}
          />
        }
      />
      <Section
        title="Time format"
        description="How times are shown in the message list, snooze menu and pickers."
        error={timeFormat.error}
        control={
          <Select
            aria-label="Time format"
            value={timeFormat.value ?? "system"}
            options={timeFormats}
            onChange={(e) => timeFormat.set(e.target.value as TimeFormatSetting)}
          />
        }
      />
      <Section
        title="Remote images"
        description="Always load remote images in message bodies."
        error={images.error}
        control={<Switch label="Always load remote images" checked={images.value ?? false} onCheckedChange={images.set} />}
      >
        {images.value === false ? <SenderSummary /> : null}
      </Section>
    </div>
  );
}
