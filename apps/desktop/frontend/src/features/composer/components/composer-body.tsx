// The composer's body: the editor, and the place to drop files on.
import { Suspense, useState } from "react";
import type { DraftState } from "./use-draft";

interface ComposerBodyProps {
  state: DraftState;
  disabled: boolean;
  attach(files: File[]): Promise<void>;
}

export function ComposerBody({ state, disabled, attach }: ComposerBodyProps) {
  const { BodyEditor, body, saver, markEdited } = state;
  const [dragging, setDragging] = useState(false);
  return (
    <div
      className="relative flex min-h-0 flex-1 flex-col"
      onDragOver={(e) => {
        if (!e.dataTransfer.types.includes("Files") || disabled) return;
        e.preventDefault();
        setDragging(true);
      }}
      onDragLeave={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setDragging(false);
      }}
      onDrop={(e) => {
        setDragging(false);
        if (e.defaultPrevented) return;
        const files = [...e.dataTransfer.files];
        if (files.length === 0) return;
        e.preventDefault();
        void attach(files);
      }}
    >
      <Suspense fallback={<div className="flex flex-1 items-center justify-center" />}>
        <BodyEditor
          channel={body}
          remoteImages={state.imagesAllowed}
          disabled={disabled}
          onChange={() => {
            markEdited();
            saver.changed();
          }}
          onFiles={(files) => void attach(files)}
        />
      </Suspense>
      {dragging && !disabled ? (
        <div className="pointer-events-none absolute inset-2 flex items-center justify-center rounded-lg border-2 border-dashed border-primary bg-background/80 text-sm font-medium">
          Drop files to attach
        </div>
      ) : null}
    </div>
  );
}
