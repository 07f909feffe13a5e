import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { FolderIcon } from "@/components/folder-icon";
import { Select } from "@/components/ui/select";
import { Switch } from "@/components/ui/switch";
import { api } from "@/lib/api";
import { errorMessage } from "@/lib/errors";
import { foldersQuery, sidebarQuery } from "@/lib/queries";
import { queryKeys } from "@/lib/query-keys";
import type { Folder } from "@/lib/types";
import { hiddenFoldersQuery } from "../api/queries";
import { FieldError, TabHeading } from "./section";

function FolderRow({ accountId, folder, hidden }: { accountId: string; folder: Folder; hidden: boolean }) {
  const client = useQueryClient();
  const save = useMutation({
    mutationFn: (shown: boolean) => api.Settings.SetFolderShown(accountId, folder.id, shown),
    onSettled: () =>
      Promise.all([client.invalidateQueries({ queryKey: queryKeys.sidebar }), client.invalidateQueries({ queryKey: queryKeys.hiddenFolders(accountId) })]),
  });
  const shown = save.isPending ? (save.variables ?? !hidden) : !hidden;
  return (
    <li className="flex flex-col gap-1 border-b px-3 py-2 last:border-b-0">
      <div className="flex items-center gap-3">
        <FolderIcon role={folder.role} className="size-4 shrink-0 text-muted-foreground" />
        <span className={shown ? "min-w-0 flex-1 truncate text-sm" : "min-w-0 flex-1 truncate text-sm text-muted-foreground"}>{folder.name}</span>
        <Switch label={`Show ${folder.name} in sidebar`} checked={shown} disabled={save.isPending} onCheckedChange={(v) => save.mutate(v)} />
      </div>
      <FieldError text={save.isError ? errorMessage(save.error, "Couldn't save folder visibility.") : undefined} />
    </li>
  );
}

function AccountFolders({ accountId }: { accountId: string }) {
  const folders = useQuery(foldersQuery(accountId));
  const hidden = useQuery(hiddenFoldersQuery(accountId));
  if (folders.isPending || hidden.isPending) {
    return (
      <ul aria-busy="true" aria-label="Loading folders..." className="rounded-md border">
        {Array.from({ length: 10 }, (_, i) => (
          <li key={i} className="flex h-10 items-center gap-3 border-b px-3 last:border-b-0">
            <span className="size-4 rounded bg-muted" />
            <span className="h-3 flex-1 rounded bg-muted" />
          </li>
        ))}
      </ul>
    );
  }
  if (folders.isError) return <FieldError text={errorMessage(folders.error, "Couldn't load folders. Try again.")} />;
  if (hidden.isError) return <FieldError text={errorMessage(hidden.error, "Couldn't load folder visibility. Try again.")} />;
  if (folders.data.length === 0) return <p className="text-sm text-muted-foreground">No folders synced for this account yet.</p>;
  const hiddenIds = new Set(hidden.data);
  return (
    <ul className="rounded-md border">
      {folders.data.map((f) => (
        <FolderRow key={f.id} accountId={accountId} folder={f} hidden={hiddenIds.has(f.id)} />
      ))}
    </ul>
  );
}

export function FoldersTab() {
  const accounts = (useQuery(sidebarQuery).data?.accounts ?? []).map((a) => a.account);
  const [chosen, setChosen] = useState<string | undefined>();
  if (accounts.length === 0) return <p className="text-sm text-muted-foreground">Add an account to choose sidebar folders.</p>;
  const accountId = accounts.find((a) => a.id === chosen)?.id ?? accounts[0]!.id;
  return (
    <div className="flex flex-col gap-4">
      <div className="flex items-start justify-between gap-4">
        <TabHeading title="Folders" description="Choose which folders appear under each account in the sidebar." />
        <Select aria-label="Folder account" value={accountId} options={accounts.map((a) => ({ value: a.id, label: a.email }))} onChange={(e) => setChosen(e.target.value)} className="max-w-56" />
      </div>
      <AccountFolders key={accountId} accountId={accountId} />
    </div>
  );
}
