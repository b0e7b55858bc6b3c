// Debian's headless Chromium as the browser tests start it, with `home` as its HOME.

import { chromium } from "playwright-core";

export function launchChromium(home) {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      // No traffic beyond this machine: Chromium's own services stay off, and no host name but
      // localhost resolves.
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
      "--no-first-run",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
    ],
    env: { ...process.env, HOME: home },
    timeout: 30000,
  });
}
