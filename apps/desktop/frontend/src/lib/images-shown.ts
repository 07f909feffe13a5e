// The messages whose remote images the user chose to show in this window
// ("Show images"), so a reply or forward of one shows them in its quote as
// well. Lives as long as the window, as that choice does.
const shown = new Set<string>();

export const imagesShown = {
  add(messageId: string) {
    shown.add(messageId);
  },
  has(messageId: string): boolean {
    return shown.has(messageId);
  },
};
