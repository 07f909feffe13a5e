// The list both settings list editors share (allowed image senders, from
// account rules): a select-all line for what the search shows, one checkbox
// row per entry, the removal error, and Remove/Done.
import type { ReactNode } from "react";
import { Button } from "@/components/ui/button";
import { Checkbox } from "@/components/ui/checkbox";
import { plural } from "../lib/logic";
import { FieldError } from "./section";

export function toggled(prev: Set<string>, key: string, on: boolean): Set<string> {
  const next = new Set(prev);
  if (on) next.add(key);
  else next.delete(key);
  return next;
}

export function SelectableList({
  shown,
  total,
  searching,
  noun,
  emptyText,
  selected,
  onSelect,
  renderRow,
  listClassName,
  removeError,
  removing,
  onRemove,
  onDone,
}: {
  shown: string[];
  total: number;
  searching: boolean;
  noun: [one: string, many: string];
  emptyText: string;
  selected: Set<string>;
  onSelect: (next: Set<string>) => void;
  renderRow: (key: string) => ReactNode;
  listClassName: string;
  removeError?: string;
  removing: boolean;
  onRemove: (keys: string[]) => void;
  onDone: () => void;
}) {
  const allShown = shown.length > 0 && shown.every((k) => selected.has(k));
  return (
    <>
      {shown.length > 0 ? (
        <label className="flex items-center gap-2 text-sm text-muted-foreground">
          <Checkbox
            checked={allShown}
            label={`Select all shown ${noun[1]}`}
            onCheckedChange={(on) => onSelect(new Set(on ? [...selected, ...shown] : [...selected].filter((k) => !shown.includes(k))))}
          />
          {searching ? `${shown.length} of ${total} ${noun[1]}` : `${total} ${plural(total, noun[0], noun[1])}`}
        </label>
      ) : null}
      <ul className={`${listClassName} overflow-y-auto rounded-md border`}>
        {shown.length === 0 ? (
          <li className="px-3 py-4 text-center text-sm text-muted-foreground">{emptyText}</li>
        ) : (
          shown.map((key) => (
            <li key={key} className="flex items-center gap-2 border-b px-3 py-1.5 text-sm last:border-b-0">
              <Checkbox checked={selected.has(key)} label={key} onCheckedChange={(on) => onSelect(toggled(selected, key, on))} />
              {renderRow(key)}
            </li>
          ))
        )}
      </ul>
      <FieldError text={removeError} />
      <div className="flex items-center justify-between">
        <span className="text-sm text-muted-foreground">{selected.size} selected</span>
        <div className="flex gap-2">
          <Button variant="destructive" disabled={selected.size === 0 || removing} onClick={() => onRemove([...selected])}>
            Remove
          </Button>
          <Button variant="default" onClick={onDone}>
            Done
          </Button>
        </div>
      </div>
    </>
  );
}
