// Browser test harness for the pages in dist/.
//
// - startServer(): serves dist/ over http on 127.0.0.1 (random port), with the
//   build settings written into the pages as the build does (SITE_URL).
// - launchBrowser(): Debian's chromium, headless, driven by playwright-core.
// - openPage(): a fresh browser context with a fake `window.__QUILL__`
//   injected before any page script, Playwright's fake clock installed, and the
//   page's console collected. The fake records every invocation (commands and
//   window operations under their invoke keys), answers them from a reply
//   table (a value, a rejection with plain text, or an answer held back until
//   the test releases it), holds events emitted
//   before a page listens, and resizes the viewport when the page resizes its
//   window, so layout follows the window as in the real shell.
//
// playwright-core is loaded from third_party/npm (scripts/bootstrap.sh);
// ES modules ignore NODE_PATH, so it is resolved from the repository root.

import { before, after } from "node:test";
import { createRequire } from "node:module";
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const distDir = path.join(repoRoot, "dist");

const require = createRequire(path.join(repoRoot, "third_party/npm/package.json"));
const { chromium } = require("playwright-core");

export const CHROMIUM = process.env.QUILL_CHROMIUM || "/usr/bin/chromium";

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".json": "application/json",
};

// The web-site address the build writes into the pages in place of its token.
export const SITE_URL = "https://site.quill.test";
const SITE_TOKEN = "@QUILL_SITE_URL@";

// Serves the files of `root` (never anything outside it); 404 for a miss.
export async function startServer(root = distDir) {
  const server = createServer(async (req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const rel = path.normalize(urlPath).replace(/^([/\\])+/, "");
    const file = path.join(root, rel || "index.html");
    if (!file.startsWith(root + path.sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      let body = await readFile(file);
      if ([".html", ".js", ".css"].includes(path.extname(file))) {
        body = body.toString("utf8").split(SITE_TOKEN).join(SITE_URL);
      }
      res.writeHead(200, {
        "content-type": CONTENT_TYPES[path.extname(file)] || "application/octet-stream",
        "cache-control": "no-store",
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    // Connections the browser keeps alive would hold close() open.
    close: () => new Promise((resolve) => {
      server.close(resolve);
      server.closeAllConnections();
    }),
  };
}

// Flags that let chromium run as root in a container without a GPU and keep
// it from talking to the network on its own.
export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Each launch runs on a fresh temporary profile (--user-data-dir) that
// Playwright creates and deletes.
export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

// One file server and one browser for a test file: started before its first
// test, closed after its last. Returns { server, browser }, filled in then.
export function useBrowser(root = distDir) {
  const env = { server: null, browser: null };
  before(async () => {
    env.server = await startServer(root);
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

// Runs inside the page before its own scripts. `opts` is plain data.
function installFakeQuill(opts) {
  const calls = [];
  const listeners = new Map(); // event name -> [{ id, handler }]
  const held = new Map(); // event name -> [payload] emitted before anyone listened
  const replies = Object.assign({}, opts.replies || {});
  const inflight = new Set(); // invocations not yet answered
  const heldAnswers = []; // [{ cmd, resolve, reject }] of replies { hold: true }
  let nextId = 1;

  function record(cmd, args) {
    calls.push({ cmd, args: JSON.parse(JSON.stringify(args === undefined ? {} : args)) });
  }

  // Every call goes through here, like the real bridge: ACL first, then the
  // reply table (default null).
  // Returns a promise that settles like `p`; a rejection the page does not
  // handle is still reported as unhandled, as with the real bridge.
  function track(p) {
    let settle;
    const done = new Promise((r) => { settle = r; });
    inflight.add(done);
    return new Promise((resolve, reject) => {
      p.then(resolve, reject).finally(() => {
        inflight.delete(done);
        settle();
      });
    });
  }

  function invoke(cmd, args) {
    const r = Object.prototype.hasOwnProperty.call(replies, cmd) ? replies[cmd] : null;
    if (r && r.hold) {
      // Not counted as in flight: the test decides when it is answered.
      record(cmd, args);
      return new Promise((resolve, reject) => heldAnswers.push({ cmd, resolve, reject }));
    }
    return track(answer(cmd, args));
  }

  async function answer(cmd, args) {
    record(cmd, args);
    if (opts.allowed && cmd.startsWith("plugin:") && !opts.allowed.includes(cmd)) {
      throw `Command ${cmd} not allowed by ACL`;
    }
    const r = Object.prototype.hasOwnProperty.call(replies, cmd) ? replies[cmd] : { value: null };
    if (r && Object.prototype.hasOwnProperty.call(r, "reject")) throw r.reject;
    return r ? r.value : null;
  }

  function deliver(name, payload) {
    for (const l of listeners.get(name) || []) l.handler({ event: name, id: l.id, payload });
  }

  async function listen(name, handler) {
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, []);
    const list = listeners.get(name);
    list.push({ id, handler });
    try {
      await invoke("plugin:event|listen", { event: name, handler: id });
    } catch (e) {
      list.splice(list.findIndex((l) => l.id === id), 1);
      throw e;
    }
    const pending = held.get(name);
    if (pending) {
      held.delete(name);
      for (const payload of pending) deliver(name, payload);
    }
    return () => {
      const list = listeners.get(name) || [];
      const i = list.findIndex((l) => l.id === id);
      if (i >= 0) list.splice(i, 1);
      invoke("plugin:event|unlisten", { event: name, eventId: id }).catch(() => {});
    };
  }

  function emitFromPage(name, payload) {
    return invoke("plugin:event|emit", { event: name, payload: payload === undefined ? null : payload })
      .then(() => undefined);
  }

  class LogicalSize {
    constructor(width, height) {
      this.type = "Logical";
      this.width = width;
      this.height = height;
    }
  }
  class LogicalPosition {
    constructor(x, y) {
      this.type = "Logical";
      this.x = x;
      this.y = y;
    }
  }

  const FOCUS_EVENT = "window:focus-changed";
  const label = opts.label || "overlay";
  // Arguments as the shell's bridge gets them; the label is the caller's.
  const op = (key, args) => invoke(key, args).then(() => undefined);
  const currentWindow = {
    label,
    setSize(size) {
      return track(op("plugin:window|set_size", { width: size.width, height: size.height }).then(() => {
        if (window.__fakeQuillResize) return window.__fakeQuillResize(size.width, size.height);
      }));
    },
    show: () => op("plugin:window|show"),
    hide: () => op("plugin:window|hide"),
    close: () => op("plugin:window|close"),
    unminimize: () => op("plugin:window|unminimize"),
    setFocus: () => op("plugin:window|set_focus"),
    setPosition: (pos) => op("plugin:window|set_position", { x: pos.x, y: pos.y }),
    setAlwaysOnTop: (on) => op("plugin:window|set_always_on_top", { value: !!on }),
    isVisible: () => invoke("plugin:window|is_visible"),
    scaleFactor: () => invoke("plugin:window|scale_factor"),
    startDragging: () => op("plugin:window|start_dragging"),
    onFocusChanged: (handler) => listen(FOCUS_EVENT, handler),
  };

  const api = {
    core: { invoke },
    event: { listen, emit: emitFromPage },
    window: { getCurrentWindow: () => currentWindow, LogicalSize, LogicalPosition },
  };
  for (const part of opts.withoutParts || []) delete api[part];
  if (!opts.noApi) window.__QUILL__ = api;

  // Test-side control, reached through page.evaluate.
  window.__fakeQuill = {
    calls,
    setReply(cmd, reply) {
      replies[cmd] = reply;
    },
    // Answers the oldest held call of `cmd` with `reply` ({ value } or { reject }).
    release(cmd, reply) {
      const i = heldAnswers.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error(`no held call of ${cmd}`);
      const [h] = heldAnswers.splice(i, 1);
      if (reply && Object.prototype.hasOwnProperty.call(reply, "reject")) h.reject(reply.reject);
      else h.resolve(reply ? reply.value : null);
    },
    emit(name, payload) {
      if (listeners.get(name) && listeners.get(name).length) deliver(name, payload);
      else {
        if (!held.has(name)) held.set(name, []);
        held.get(name).push(payload);
      }
    },
    // Resolves once every invocation so far has been answered.
    async idle() {
      while (inflight.size) await Promise.all([...inflight]);
    },
    focus(focused) {
      deliver(FOCUS_EVENT, focused);
    },
  };
}

// Opens `pagePath` of the served pages in a fresh context.
// opts: label ("overlay"), replies ({ key: { value } | { reject: text } |
// { hold: true } }),
// allowed (list of granted "plugin:" keys; others are refused like the ACL),
// noApi (no page API object at all), withoutParts (["event"], ["window"]...),
// viewport (initial window size), followSize (resize the viewport on setSize).
export async function openPage(browser, baseUrl, pagePath, opts = {}) {
  const viewport = opts.viewport || { width: 200, height: 64 };
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const consoleMessages = [];
  const pageErrors = [];
  page.on("console", (m) => consoleMessages.push({ type: m.type(), text: m.text() }));
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  if (opts.followSize !== false) {
    await page.exposeFunction("__fakeQuillResize", (w, h) =>
      page.setViewportSize({ width: Math.round(w), height: Math.round(h) }));
  }
  // Fake timers, paused: time moves only when a test advances it.
  await page.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
  await page.clock.pauseAt(new Date("2026-01-01T00:00:01Z"));
  const { label, replies, allowed, noApi, withoutParts } = opts;
  await page.addInitScript(installFakeQuill, { label, replies, allowed, noApi, withoutParts });
  await page.goto(baseUrl + pagePath);
  return new PageUnderTest(context, page, consoleMessages, pageErrors);
}

export class PageUnderTest {
  constructor(context, page, consoleMessages, pageErrors) {
    this.context = context;
    this.page = page;
    this.consoleMessages = consoleMessages;
    this.pageErrors = pageErrors;
  }

  // Emits a backend event and lets the page's handlers (and the promises they
  // start, such as a resize) run to completion.
  async emit(name, payload) {
    await this.page.evaluate(([n, p]) => window.__fakeQuill.emit(n, p), [name, payload]);
    await this.settle();
  }

  async settle() {
    // Every invocation answered (a resize includes the viewport change), then
    // one more round trip so that the handlers' continuations have run.
    await this.page.evaluate(() => window.__fakeQuill.idle());
    await this.page.evaluate(() => new Promise((r) => queueMicrotask(r)));
  }

  async setReply(cmd, reply) {
    await this.page.evaluate(([c, r]) => window.__fakeQuill.setReply(c, r), [cmd, reply]);
  }

  // Answers the oldest call of `cmd` held by a { hold: true } reply.
  async release(cmd, reply) {
    await this.page.evaluate(([c, r]) => window.__fakeQuill.release(c, r), [cmd, reply]);
    await this.settle();
  }

  // Recorded invocations, optionally only those of one key.
  async calls(cmd) {
    const all = await this.page.evaluate(() => window.__fakeQuill.calls);
    return cmd ? all.filter((c) => c.cmd === cmd) : all;
  }

  async clearCalls() {
    await this.page.evaluate(() => { window.__fakeQuill.calls.length = 0; });
  }

  // Advances the page's fake clock, firing due timers.
  async advance(ms) {
    await this.page.clock.runFor(ms);
    await this.settle();
  }

  async close() {
    await this.context.close();
  }
}
