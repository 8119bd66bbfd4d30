// The page test harness itself: the fake page API object and the file server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, writeFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { startServer, launchBrowser, openPage, SITE_URL } from "./harness.mjs";

let dir;
let server;
let browser;

before(async () => {
  dir = await mkdtemp(path.join(tmpdir(), "quill-pages-"));
  await writeFile(path.join(dir, "probe.html"), "<!DOCTYPE html><title>probe</title><body></body>");
  await writeFile(path.join(dir, "site.html"), "<a>@QUILL_SITE_URL@</a>");
  await writeFile(path.join(dir, "site.txt"), "@QUILL_SITE_URL@");
  server = await startServer(dir);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
  await rm(dir, { recursive: true, force: true });
});

async function withProbe(opts, fn) {
  const p = await openPage(browser, server.url, "/probe.html", opts);
  try {
    await fn(p);
  } finally {
    await p.close();
  }
}

// Runs `body` (source of an async function taking Q) in the page and returns
// its result, or { rejected: reason } when it throws.
function run(p, body) {
  return p.page.evaluate(async (src) => {
    const fn = new Function("Q", `return (async () => { ${src} })();`);
    try {
      return { value: await fn(window.__QUILL__) };
    } catch (e) {
      return { rejected: e };
    }
  }, body);
}

test("commands are recorded and answered from the reply table", async () => {
  await withProbe({ replies: { get_stats: { value: { total: 3 } }, auth_logout: { reject: "offline" } } }, async (p) => {
    assert.deepEqual(await run(p, 'return Q.core.invoke("get_stats");'), { value: { total: 3 } });
    assert.deepEqual(await run(p, 'return Q.core.invoke("auth_logout");'), { rejected: "offline" });
    assert.deepEqual(await run(p, 'return Q.core.invoke("set_auto_enter", { enable: true });'), { value: null });
    await p.setReply("get_stats", { reject: "broken" });
    assert.deepEqual(await run(p, 'return Q.core.invoke("get_stats");'), { rejected: "broken" });
    assert.deepEqual((await p.calls()).map((c) => [c.cmd, c.args]), [
      ["get_stats", {}], ["auth_logout", {}], ["set_auto_enter", { enable: true }], ["get_stats", {}],
    ]);
  });
});

test("keys outside the grants are refused like the shell's ACL", async () => {
  await withProbe({ label: "panel", allowed: ["plugin:window|show"] }, async (p) => {
    assert.deepEqual(await run(p, "return Q.window.getCurrentWindow().show();"), { value: undefined });
    assert.deepEqual(await run(p, "return Q.window.getCurrentWindow().hide();"),
      { rejected: "Command plugin:window|hide not allowed by ACL" });
    assert.deepEqual(await run(p, 'return Q.core.invoke("get_stats");'), { value: null });
    assert.equal(await p.page.evaluate(() => window.__QUILL__.window.getCurrentWindow().label), "panel");
  });
});

test("events: held until listened to, delivered with payload, stopped by unlisten", async () => {
  await withProbe({}, async (p) => {
    await p.emit("stats:updated", 1);
    await p.emit("stats:updated", 2);
    await run(p, `
      window.got = [];
      window.stop = await Q.event.listen("stats:updated", (e) => window.got.push([e.event, e.payload]));`);
    await p.emit("stats:updated", 3);
    assert.deepEqual(await p.page.evaluate(() => window.got),
      [["stats:updated", 1], ["stats:updated", 2], ["stats:updated", 3]]);
    await run(p, "window.stop();");
    await p.emit("stats:updated", 4);
    assert.equal(await p.page.evaluate(() => window.got.length), 3);
    assert.deepEqual((await p.calls()).map((c) => c.cmd), ["plugin:event|listen", "plugin:event|unlisten"]);
  });
});

test("window operations are recorded; setSize resizes the viewport", async () => {
  await withProbe({}, async (p) => {
    await run(p, `
      const w = Q.window.getCurrentWindow();
      await w.setSize(new Q.window.LogicalSize(300, 64));
      await w.setPosition(new Q.window.LogicalPosition(10, 20));
      window.focusSeen = [];
      await w.onFocusChanged(({ payload }) => window.focusSeen.push(payload));`);
    await p.page.evaluate(() => window.__fakeQuill.focus(true));
    assert.deepEqual(await p.page.evaluate(() => [innerWidth, innerHeight, window.focusSeen]), [300, 64, [true]]);
    const calls = await p.calls();
    assert.deepEqual(calls.slice(0, 3), [
      { cmd: "plugin:window|set_size", args: { width: 300, height: 64 } },
      { cmd: "plugin:window|set_position", args: { x: 10, y: 20 } },
      { cmd: "plugin:event|listen", args: { event: "window:focus-changed", handler: 1 } },
    ]);
  });
});

test("fake clock moves only when advanced", async () => {
  await withProbe({}, async (p) => {
    await p.page.evaluate(() => { window.fired = false; setTimeout(() => { window.fired = true; }, 1000); });
    await p.advance(999);
    assert.equal(await p.page.evaluate(() => window.fired), false);
    await p.advance(1);
    assert.equal(await p.page.evaluate(() => window.fired), true);
  });
});

test("the server serves its folder only", async () => {
  const ok = await fetch(server.url + "/probe.html");
  assert.equal(ok.status, 200);
  assert.match(ok.headers.get("content-type"), /^text\/html/);
  for (const miss of ["/missing.html", "/../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd"]) {
    assert.equal((await fetch(server.url + miss)).status, 404, miss);
  }
});

test("the server writes the site address into pages as the build does", async () => {
  assert.equal(await (await fetch(server.url + "/site.html")).text(), `<a>${SITE_URL}</a>`);
  assert.equal(await (await fetch(server.url + "/site.txt")).text(), "@QUILL_SITE_URL@");
});

test("a held reply is answered when the test releases it", async () => {
  await withProbe({ replies: { apply_update: { hold: true } } }, async (p) => {
    await p.page.evaluate(() => {
      window.outcomes = [];
      for (let i = 0; i < 2; i++) {
        window.__QUILL__.core.invoke("apply_update").then((v) => window.outcomes.push(["ok", v]),
          (e) => window.outcomes.push(["rejected", e]));
      }
    });
    await p.settle(); // held calls do not keep the page busy
    assert.deepEqual(await p.page.evaluate(() => window.outcomes), []);
    await p.release("apply_update", { reject: "download failed" });
    await p.release("apply_update", { value: 7 });
    assert.deepEqual(await p.page.evaluate(() => window.outcomes), [["rejected", "download failed"], ["ok", 7]]);
    assert.equal((await p.calls("apply_update")).length, 2);
  });
});
