// The web browser of the first-run end-to-end test, started as the installed program's `xdg-open`
// (a two-line shell script that runs this with the address): Debian's headless Chromium, driven
// by playwright-core, opens the sign-in page the program serves itself, creates an account there
// as a new user would, and follows the page to the program's callback.
//
// Every step is appended to $VANTREL_E2E_BROWSER_LOG, one tab-separated record per line:
//   open <address>
//   signed-in <email> <the callback page's heading>
//   failed <reason>
// A screenshot of the page goes to $VANTREL_E2E_SCREENSHOT when it is set.

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { randomUUID } from "node:crypto";

import { launchChromium } from "./chromium.mjs";

const log = process.env.VANTREL_E2E_BROWSER_LOG;
const record = (...fields) => fs.appendFileSync(log, `${fields.join("\t")}\n`);

// Whatever happens, the browser does not outlive the test by long.
setTimeout(() => {
  record("failed", "no end within 60 s");
  process.exit(1);
}, 60000).unref();

const address = process.argv[2];
record("open", address);
const home = fs.mkdtempSync(path.join(os.tmpdir(), "vantrel-first-run-browser-"));
let browser;
try {
  browser = await launchChromium(home);
  const page = await (await browser.newContext()).newPage();
  page.setDefaultTimeout(20000);
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  await page.goto(address);
  // The page names the project the program filled in.
  await page.locator("#project").filter({ hasText: "127.0.0.1" }).waitFor();
  const email = `first-run-${randomUUID().slice(0, 12)}@example.com`;
  await page.fill("#email", email);
  await page.fill("#password", "first run password");
  await page.click("#create-account");
  await page.waitForURL(/\/callback\?/);
  const heading = (await page.locator("h1").first().textContent()).trim();
  if (process.env.VANTREL_E2E_SCREENSHOT) {
    await page.screenshot({ path: process.env.VANTREL_E2E_SCREENSHOT });
  }
  if (problems.length) record("failed", `script errors: ${problems.join("; ")}`);
  else record("signed-in", email, heading);
} catch (error) {
  record("failed", String(error.message).split("\n")[0]);
  process.exitCode = 1;
} finally {
  await browser?.close();
  fs.rmSync(home, { recursive: true, force: true });
}
