// Shared parts of the panel's browser tests: opening the panel with a fake
// page API object, and reading what the user sees of it.
import { afterEach } from "node:test";
import assert from "node:assert/strict";
import { useBrowser, openPage } from "./harness.mjs";

export const SHOW = "plugin:window|show";
export const HIDE = "plugin:window|hide";
export const FOCUS = "plugin:window|set_focus";
export const LISTEN = "plugin:event|listen";
export const SESSION = { openid: "o-1", nickname: "小明", avatar: "" };
// A 1 x 1 PNG as a data address.
export const DATA_PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

let env = null;
let open = []; // pages of the running test, closed after it

// One browser and one file server for the test file; every page a test
// opened is checked for script errors and closed after it.
export function panelHooks() {
  env = useBrowser();
  afterEach(async () => {
    for (const p of open) {
      assert.deepEqual(p.pageErrors, []);
      await p.close();
    }
    open = [];
  });
}

// Opens the panel with the given replies (signed out unless auth_get_status
// says otherwise) and lets its start-up calls finish.
export async function openPanel(replies = {}, opts = {}) {
  const p = await openPage(env.browser, env.server.url, "/panel.html", {
    label: "panel",
    viewport: { width: 360, height: 396 },
    followSize: false,
    replies: { auth_get_status: { value: null }, ...replies },
    ...opts,
  });
  open.push(p);
  await p.settle();
  return p;
}

export const signedIn = (extra = {}) =>
  openPanel({ auth_get_status: { value: SESSION }, get_ptt_key: { value: "RAlt" }, ...extra });

// What the user sees of the panel.
export async function view(p) {
  return p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).hidden && $(id).getClientRects().length > 0;
    return {
      gate: shown("auth-gate"),
      app: shown("app"),
      status: $("login-status").textContent,
      reopen: shown("btn-reopen-login"),
      nickname: $("user-nickname").textContent,
      avatar: $("user-avatar").getAttribute("src"),
      figures: [$("today-chars").textContent, $("today-cpm").textContent, $("total-chars").textContent],
      ptt: $("ptt-key-display").textContent,
      autoEnter: $("cb-auto-enter").checked,
      autostart: $("cb-autostart").checked,
      about: [$("about-app").textContent, $("about-os").textContent],
      dialog: shown("update-overlay"),
    };
  });
}

export async function windowOps(p) {
  return (await p.calls()).map((c) => c.cmd).filter((c) => [SHOW, HIDE, FOCUS].includes(c));
}

export async function count(p, cmd) {
  return (await p.calls(cmd)).length;
}

export function consoleErrors(p) {
  return p.consoleMessages.filter((m) => m.type === "error").map((m) => m.text);
}

export async function click(p, selector) {
  await p.page.click(selector);
  await p.settle();
}

