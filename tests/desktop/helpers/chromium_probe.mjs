// Debian's chromium with one textarea page in a real window, for the desktop
// tests: node chromium_probe.mjs <title>
//
// Speaks the protocol of text_probe on stdin/stdout: "ready 0" once the page
// is shown (the window id is not known here), "focus" once the textarea has
// the focus in a focused window; commands "text" (answers "text <hex>", the
// textarea's value as UTF-8 in hexadecimal), "clear" (answers "cleared"),
// "quit". The page keeps a Tab key as a tab character, as code editors do,
// instead of moving the focus out of the textarea.
import { closeSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import { createRequire } from "node:module";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
const require = createRequire(path.join(repoRoot, "third_party/npm/package.json"));
const { chromium } = require("playwright-core");

// The copies of the test's pipes on descriptors 3 and 4 are not for the browser.
for (const fd of [3, 4]) try { closeSync(fd); } catch {}

const title = process.argv[2] || "chromium-probe";
const say = (line) => process.stdout.write(line + "\n");

// An application window (no address bar, no tabs): typed text can only reach
// the page, never browser controls that would navigate it away.
const page_html = `<!doctype html><meta charset="utf-8"><title>${title}</title>
<textarea id="t" rows="10" cols="50"></textarea>
<script>
  t.addEventListener("keydown", (e) => {
    if (e.key === "Tab") { e.preventDefault(); document.execCommand("insertText", false, "\\t"); }
  });
</script>`;
const profile = mkdtempSync(path.join(os.tmpdir(), "quill-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.QUILL_CHROMIUM || "/usr/bin/chromium",
  headless: false,
  viewport: null,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--window-size=500,300",
    "--app=data:text/html;charset=utf-8," + encodeURIComponent(page_html)],
});
const page = context.pages().find((p) => p.url().startsWith("data:")) ||
  await context.waitForEvent("page", { predicate: (p) => p.url().startsWith("data:") });
await page.waitForSelector("#t");
// The start page the browser may open beside it could take the focus.
for (const other of context.pages()) if (other !== page) await other.close();
await page.bringToFront();
await page.focus("#t");
say("ready 0");
await page.waitForFunction(() => document.hasFocus() && document.activeElement?.id === "t", null,
  { timeout: 20000, polling: 20 });
say("focus");

const rl = readline.createInterface({ input: process.stdin });
for await (const line of rl) {
  if (line === "text") {
    const v = await page.evaluate(() => document.getElementById("t").value);
    say("text " + Buffer.from(v, "utf8").toString("hex"));
  } else if (line === "clear") {
    await page.evaluate(() => { document.getElementById("t").value = ""; });
    say("cleared");
  } else if (line === "quit") {
    break;
  }
}
await context.close();
rmSync(profile, { recursive: true, force: true });
process.exit(0);
