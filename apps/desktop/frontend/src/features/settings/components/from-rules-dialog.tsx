import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { Dialog } from "@/components/dialog";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { Select } from "@/components/ui/select";
import { api } from "@/lib/api";
import { errorMessage } from "@/lib/errors";
import { queryKeys } from "@/lib/query-keys";
import type { Account } from "@/lib/types";
import { filterRules, mergeSuggestions } from "../lib/logic";
import type { ContactSuggestion, FromAccountRule } from "../lib/types";
import { FieldError } from "./section";
import { SelectableList } from "./selectable-list";

const saveRuleFallback = "Couldn't save the rule. Try again.";

// Addresses the user has written to, asked 150 ms after typing stops while
// the field has focus; a failed account counts as having none.
function useSuggestions(text: string, focused: boolean, accounts: Account[]): string[] {
  const [found, setFound] = useState<string[]>([]);
  useEffect(() => {
    if (!focused || text.trim() === "") {
      setFound([]);
      return;
    }
    let live = true;
    const timer = setTimeout(async () => {
      const lists = await Promise.all(
        accounts.map((a) => (api.Contacts.Suggest(a.id, text, 6) as Promise<ContactSuggestion[] | null>).then((l) => l ?? [], () => [])),
      );
      if (live) setFound(mergeSuggestions(lists, text));
    }, 150);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [text, focused, accounts]);
  return found;
}

export function FromRulesDialog({
  open,
  onOpenChange,
  rules,
  accounts,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  rules: FromAccountRule[];
  accounts: Account[];
}) {
  const client = useQueryClient();
  const [pattern, setPattern] = useState("");
  const [accountId, setAccountId] = useState("");
  const [focused, setFocused] = useState(false);
  const [search, setSearch] = useState("");
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const suggestions = useSuggestions(pattern, focused, accounts);
  const emailOf = (id: string) => accounts.find((a) => a.id === id)?.email ?? "";
  const shown = filterRules(rules, search, emailOf);
  const searching = search.trim() !== "";
  const refetch = () => client.invalidateQueries({ queryKey: queryKeys.fromAccountRules });

  const add = useMutation({
    mutationFn: (r: FromAccountRule) => api.Settings.SetFromAccountRule(r.pattern, r.account_id),
    onSuccess: () => setPattern(""),
    onSettled: refetch,
  });
  const move = useMutation({
    mutationFn: (r: FromAccountRule) => api.Settings.SetFromAccountRule(r.pattern, r.account_id),
    onSettled: refetch,
  });
  const remove = useMutation({
    mutationFn: async (patterns: string[]) => {
      const results = await Promise.allSettled(patterns.map((p) => api.Settings.RemoveFromAccountRule(p)));
      const failed = results.find((r) => r.status === "rejected");
      if (failed) throw (failed as PromiseRejectedResult).reason;
    },
    onSettled: () => {
      setSelected(new Set());
      return refetch();
    },
  });
  const accountOptions = accounts.map((a) => ({ value: a.id, label: a.email }));

  return (
    <Dialog
      open={open}
      onOpenChange={onOpenChange}
      title="From account rules"
      description="When a To recipient of a new message matches a rule, the message is sent from the rule's account. An address rule wins over a domain rule."
      className="w-[36rem]"
    >
      <div className="mt-4 flex flex-col gap-3">
        <div className="flex items-start gap-2">
          <div className="relative flex-1">
            <Input
              aria-label="Address or domain"
              placeholder="name@example.com or example.com"
              className="w-full"
              value={pattern}
              onChange={(e) => setPattern(e.target.value)}
              onFocus={() => setFocused(true)}
              onBlur={() => setTimeout(() => setFocused(false), 150)}
            />
            {suggestions.length > 0 ? (
              <ul className="absolute inset-x-0 top-9 z-10 rounded-md border bg-popover py-1 shadow-md">
                {suggestions.map((email) => (
                  <li key={email}>
                    <button type="button" className="w-full px-3 py-1 text-left text-sm hover:bg-accent" onMouseDown={(e) => e.preventDefault()} onClick={() => setPattern(email)}>
                      {email}
                    </button>
                  </li>
                ))}
              </ul>
            ) : null}
          </div>
          <Select
            aria-label="Account for the new rule"
            value={accountId}
            options={[{ value: "", label: "Account" }, ...accountOptions]}
            onChange={(e) => setAccountId(e.target.value)}
            className="max-w-48"
          />
          <Button variant="default" disabled={pattern.trim() === "" || accountId === "" || add.isPending} onClick={() => add.mutate({ pattern, account_id: accountId })}>
            Add
          </Button>
        </div>
        <FieldError text={add.isError ? errorMessage(add.error, saveRuleFallback) : move.isError ? errorMessage(move.error, saveRuleFallback) : undefined} />
        {rules.length > 0 ? <Input aria-label="Search rules" placeholder="Search rules" value={search} onChange={(e) => setSearch(e.target.value)} /> : null}
        <SelectableList
          shown={shown.map((r) => r.pattern)}
          total={rules.length}
          searching={searching}
          noun={["rule", "rules"]}
          emptyText={searching ? `No rules match “${search.trim()}”` : "No rules yet. Add an address or a domain above."}
          selected={selected}
          onSelect={setSelected}
          listClassName="max-h-56"
          renderRow={(pattern) => (
            <>
              <span className="min-w-0 flex-1 truncate">{pattern}</span>
              <Select
                aria-label={`Account for ${pattern}`}
                value={rules.find((r) => r.pattern === pattern)?.account_id ?? ""}
                options={accountOptions}
                onChange={(e) => move.mutate({ pattern, account_id: e.target.value })}
                className="max-w-48"
              />
            </>
          )}
          removeError={remove.isError ? errorMessage(remove.error, "Couldn't remove some rules. Try again.") : undefined}
          removing={remove.isPending}
          onRemove={(keys) => remove.mutate(keys)}
          onDone={() => onOpenChange(false)}
        />
      </div>
    </Dialog>
  );
}
