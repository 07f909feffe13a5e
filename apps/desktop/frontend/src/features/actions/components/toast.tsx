// The page's one toast: a dark pill at the bottom centre of the list column
// (the whole main area when no list is shown), announced politely, with an
// Undo button for undo entries.
import { useLayoutEffect, useRef, useState } from "react";
import { toasts, useToast, type Toast } from "../lib/toast-store";
import { hintText } from "@/lib/shortcuts";

function listColumnCentre(): number | undefined {
  const column = document.querySelector("[data-list-column]") ?? document.querySelector("main");
  if (!column) return undefined;
  const r = column.getBoundingClientRect();
  return r.left + r.width / 2;
}

export function Toaster() {
  const current = useToast();
  const [centre, setCentre] = useState<number | undefined>(undefined);
  // A toast that went stays a moment, fading, unless another replaced it.
  const [leaving, setLeaving] = useState<Toast | null>(null);
  const last = useRef<Toast | null>(null);
  useLayoutEffect(() => {
    if (current) setCentre(listColumnCentre());
    if (!current && last.current) {
      setLeaving(last.current);
      const timer = setTimeout(() => setLeaving(null), 150);
      last.current = current;
      return () => clearTimeout(timer);
    }
    setLeaving(null);
    last.current = current;
    return undefined;
  }, [current]);
  const toast = current ?? leaving;
  return (
    <div
      role="status"
      aria-live="polite"
      className="pointer-events-none fixed bottom-6 z-[60] -translate-x-1/2"
      style={{ left: centre === undefined ? "50%" : `${centre}px` }}
    >
      {toast && (
        <div
          key={toast.id}
          data-leaving={current ? undefined : ""}
          data-testid={current ? "toast" : undefined}
          inert={!current}
          className="pointer-events-auto flex transition-opacity duration-150 data-[leaving]:pointer-events-none data-[leaving]:opacity-0 max-w-[24rem] animate-[toast-in_150ms_ease-out] items-center gap-3 rounded-full bg-neutral-900 py-2 pr-2 pl-4 text-sm text-neutral-50 shadow-lg motion-reduce:animate-none dark:bg-neutral-800 dark:ring-1 dark:ring-white/10"
        >
          <span className="min-w-0 truncate">{toast.message}</span>
          {toast.undo && (
            <button
              type="button"
              onClick={() => {
                const undo = toast.undo;
                toasts.hide(toast.id);
                undo?.();
              }}
              className="inline-flex shrink-0 items-center gap-1.5 rounded-full px-2.5 py-1 font-medium text-neutral-50 outline-none hover:bg-white/15 focus-visible:ring-2 focus-visible:ring-white/70"
            >
              Undo
              <kbd className="font-sans text-xs text-neutral-400">{hintText("undo")}</kbd>
            </button>
          )}
        </div>
      )}
    </div>
  );
}
