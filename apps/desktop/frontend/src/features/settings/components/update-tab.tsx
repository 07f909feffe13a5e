import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef } from "react";
import { Button } from "@/components/ui/button";
import { api } from "@/lib/api";
import { updateQuery } from "@/lib/queries";
import { queryKeys } from "@/lib/query-keys";
import type { UpdateStatus } from "@/lib/types";
import { updateCheckDue } from "../lib/logic";
import { FieldError, TabHeading } from "./section";

export function UpdateTab() {
  const client = useQueryClient();
  const cached = useQuery({ ...updateQuery, enabled: false });
  const status = cached.data;
  const check = useMutation({
    mutationFn: (force: boolean) => api.Updates.GetUpdateStatus(force),
    onSuccess: (s: UpdateStatus) => client.setQueryData(queryKeys.update, s),
  });
  const download = useMutation({ mutationFn: () => api.Updates.OpenDownloadPage() });

  // Once per showing of the tab; the root's own daily check counts as a
  // check running.
  const asked = useRef(false);
  useEffect(() => {
    if (asked.current) return;
    if (cached.isFetching) return;
    asked.current = true;
    if (updateCheckDue(status, check.isPending, Date.now())) check.mutate(false);
  }, [cached.isFetching, status, check]);

  const checking = check.isPending || cached.isFetching || status?.state === "checking";
  const development = status?.state === "development";

  return (
    <div className="flex flex-col gap-4">
      <TabHeading title="Update" description="Keep Varlo current with the latest published release." />
      {status === undefined ? (
        <Button disabled className="self-start">
          Checking for updates
        </Button>
      ) : (
        <>
          <dl className="grid grid-cols-[max-content_1fr] gap-x-4 gap-y-1 text-sm">
            <dt className="text-muted-foreground">Current version:</dt>
            <dd>{development ? "Development build" : status.currentVersion}</dd>
            {status.available ? (
              <>
                <dt className="text-muted-foreground">Available version:</dt>
                <dd>{status.latestVersion}</dd>
              </>
            ) : null}
          </dl>
          {!status.available && status.state !== "failed" && !development && status.state !== "checking" ? (
            <p className="text-sm text-positive">Varlo is up to date</p>
          ) : null}
          {status.state === "failed" ? <p className="text-sm text-destructive">Couldn’t check for updates</p> : null}
          <div className="flex gap-2">
            {checking ? (
              <Button disabled>Checking for updates</Button>
            ) : (
              <>
                {status.available ? (
                  <Button variant="default" onClick={() => download.mutate()}>
                    Download {status.latestVersion}
                  </Button>
                ) : null}
                {status.state === "failed" ? <Button onClick={() => check.mutate(true)}>Try again</Button> : null}
                {status.state === "current" ? <Button onClick={() => check.mutate(true)}>Check for updates</Button> : null}
                {status.state === "available" ? <Button onClick={() => check.mutate(true)}>Check again</Button> : null}
              </>
            )}
          </div>
          <FieldError text={download.isError ? "Couldn’t open the download in your browser. Try the download again." : undefined} />
        </>
      )}
    </div>
  );
}
