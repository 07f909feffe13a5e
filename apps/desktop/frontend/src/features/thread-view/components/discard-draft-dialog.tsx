// Asks before a draft in the conversation is discarded for good.
import { AlertDialog } from "radix-ui";
import { TextButton } from "./ui";

export function DiscardDraftDialog({ messageId, onClose, onDiscard }: { messageId: string | null; onClose: () => void; onDiscard: (id: string) => void }) {
  return (
    <AlertDialog.Root open={messageId !== null} onOpenChange={(o) => o || onClose()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <AlertDialog.Content className="fixed left-1/2 top-1/2 z-50 w-[28rem] max-w-[calc(100%-2rem)] -translate-x-1/2 -translate-y-1/2 rounded-xl border bg-popover p-6 text-popover-foreground shadow-lg outline-none">
          <AlertDialog.Title className="text-base font-semibold">Discard draft?</AlertDialog.Title>
          <AlertDialog.Description className="mt-1 text-sm text-muted-foreground">
            The draft is deleted from this device and from your mail server. You cannot undo this.
          </AlertDialog.Description>
          <div className="mt-5 flex justify-end gap-2">
            <AlertDialog.Cancel asChild>
              <TextButton>Cancel</TextButton>
            </AlertDialog.Cancel>
            <AlertDialog.Action asChild>
              <TextButton
                variant="destructive"
                onClick={() => {
                  const id = messageId;
                  onClose();
                  if (id) void onDiscard(id);
                }}
              >
                Discard
              </TextButton>
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
