// The keyboard-shortcuts sheet, read from the one shortcut table.
import { Fragment } from "react";
import { Dialog } from "@/components/dialog";
import { sheetRows, type Section } from "@/lib/shortcuts";

// Three columns, so the sheet fits the smallest window without scrolling.
const columns: Section[][] = [["Navigate"], ["Message"], ["Composer", "Mail"]];

function SheetSection({ section }: { section: Section }) {
  return (
    <section aria-labelledby={`keys-${section}`}>
      <h3 id={`keys-${section}`} className="mb-1 text-xs font-semibold tracking-wide text-muted-foreground uppercase">
        {section}
      </h3>
      <dl className="text-sm">
        {sheetRows(section).map((row) => (
          <div key={row.label} className="flex items-center justify-between gap-3 border-b border-border/60 py-1 last:border-0">
            <dt className="min-w-0 truncate">{row.label}</dt>
            <dd className="flex shrink-0 items-center gap-1 text-xs text-muted-foreground">
              {row.keys.map((key, i) => (
                <Fragment key={key}>
                  {i > 0 ? <span>or</span> : null}
                  <kbd className="rounded border bg-muted px-1.5 py-0.5 font-sans text-[0.7rem] text-foreground">{key}</kbd>
                </Fragment>
              ))}
            </dd>
          </div>
        ))}
      </dl>
    </section>
  );
}

export function ShortcutsSheet({ open, onClose }: { open: boolean; onClose: () => void }) {
  return (
    <Dialog
      open={open}
      onOpenChange={(o) => o || onClose()}
      title="Keyboard shortcuts"
      description="Single keys work while no text field has focus."
      className="w-[58rem] px-6 py-5"
    >
      <div className="mt-4 grid grid-cols-[1fr_1fr_1.2fr] gap-x-6">
        {columns.map((column) => (
          <div key={column.join()} className="flex flex-col gap-4">
            {column.map((section) => (
              <SheetSection key={section} section={section} />
            ))}
          </div>
        ))}
      </div>
    </Dialog>
  );
}
