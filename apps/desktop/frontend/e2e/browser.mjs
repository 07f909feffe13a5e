// Debian's chromium through playwright-core: no browser download, and the
// flags that keep it off the network (this machine has none).
import { chromium } from "playwright-core";

export const chromiumPath = process.env.VARLO_CHROMIUM ?? "/usr/bin/chromium";

export function launchChromium() {
  return chromium.launch({
    executablePath: chromiumPath,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}
