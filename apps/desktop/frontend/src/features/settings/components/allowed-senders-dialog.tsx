import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { Dialog } from "@/components/dialog";
import { Input } from "@/components/ui/input";
import { api } from "@/lib/api";
import { errorMessage } from "@/lib/errors";
import { queryKeys } from "@/lib/query-keys";
import { filterSenders } from "../lib/logic";
import { SelectableList } from "./selectable-list";

export function AllowedSendersDialog({
  open,
  onOpenChange,
  senders,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  senders: string[];
}) {
  const client = useQueryClient();
  const [search, setSearch] = useState("");
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const shown = filterSenders(senders, search);
  const remove = useMutation({
    mutationFn: async (list: string[]) => {
      const results = await Promise.allSettled(list.map((s) => api.Settings.RemoveAllowedImageSender(s)));
      const failed = results.find((r) => r.status === "rejected");
      if (failed) throw (failed as PromiseRejectedResult).reason;
    },
    onSuccess: () => setSelected(new Set()),
    onSettled: () => client.invalidateQueries({ queryKey: queryKeys.imageAllowlist }),
  });
  const searching = search.trim() !== "";

  return (
    <Dialog open={open} onOpenChange={onOpenChange} title="Allowed image senders" description="Images from these senders load without asking." className="w-[30rem]">
      <div className="mt-4 flex flex-col gap-3">
        <Input aria-label="Search senders" placeholder="Search senders" value={search} onChange={(e) => setSearch(e.target.value)} />
        <SelectableList
          shown={shown}
          total={senders.length}
          searching={searching}
          noun={["sender", "senders"]}
          emptyText={searching ? `No senders match “${search.trim()}”` : "No senders left."}
          selected={selected}
          onSelect={setSelected}
          listClassName="max-h-64"
          renderRow={(s) => {
            const at = s.indexOf("@");
            return (
              <span className="truncate">
                {at < 0 ? s : s.slice(0, at)}
                {at < 0 ? null : <span className="text-muted-foreground">{s.slice(at)}</span>}
              </span>
            );
          }}
          removeError={remove.isError ? errorMessage(remove.error, "Couldn't remove some senders. Try again.") : undefined}
          removing={remove.isPending}
          onRemove={(keys) => remove.mutate(keys)}
          onDone={() => onOpenChange(false)}
        />
      </div>
    </Dialog>
  );
}
