// The injected page API object, run in node with a fake web view around it:
// invoke's envelope unpacking, listen / unlisten / delivery, the window
// operations' keys, and no object outside our own pages.
#include <gtest/gtest.h>

#include <cstdlib>

#include "page_api.h"
#include "test_util.h"

using namespace quill;

namespace {

// The module gets the script's path as argv[2] and runs it in a fresh context where window and top
// are the same object. postMessage records each request and resolves with a JSON envelope, even
// for a failed command, so the rejections seen here are made by invoke. The listen reply echoes
// the handler number, which is why unlisten must send that number as eventId. The drag check waits
// one setImmediate turn so that late messages are counted too. A failed assertion ends node with a
// non-zero code, and the final log line is reached only when every check has passed.
constexpr const char* kHarness = R"JS(
import fs from "node:fs";
import vm from "node:vm";
import assert from "node:assert/strict";

const source = fs.readFileSync(process.argv[2], "utf8");

// A page context: `href` decides the origin; replies come from `answer`.
function page(href, answer) {
  const url = new URL(href);
  const posted = [];
  const docListeners = {};
  const ctx = {
    location: { protocol: url.protocol, host: url.host, href },
    document: { addEventListener: (t, f) => { docListeners[t] = f; } },
    console,
    Promise, JSON, Map, Object, Array, String, Error, URL,
  };
  ctx.window = ctx;
  ctx.top = ctx;
  ctx.webkit = { messageHandlers: { quill: { postMessage: (text) => {
    const m = JSON.parse(text);
    posted.push(m);
    return Promise.resolve(answer(m));
  } } } };
  vm.createContext(ctx);
  vm.runInContext(source, ctx);
  return { ctx, posted, docListeners };
}

// Values of the page's context have other prototypes: compare their JSON.
const same = (a, b, msg) => assert.equal(JSON.stringify(a), JSON.stringify(b), msg);
const ok = (v) => JSON.stringify({ ok: v });
const err = (t) => JSON.stringify({ err: t });

// Only our own pages get the object.
for (const href of ["https://login.example.com/", "file:///tmp/x.html", "quill://evil/index.html"]) {
  assert.equal(page(href, () => ok(null)).ctx.__QUILL__, undefined, href);
}

const { ctx, posted, docListeners } = page("quill://localhost/panel.html", (m) => {
  if (m.cmd === "get_stats") return ok({ chars: 3 });
  if (m.cmd === "plugin:event|listen") return m.args.event === "refused" ? err("Command plugin:event|listen not allowed by ACL") : ok(m.args.handler);
  if (m.cmd.startsWith("plugin:")) return ok(null);
  return err("Command " + m.cmd + " not found");
});
const Q = ctx.__QUILL__;
assert.ok(Object.isFrozen(Q));
assert.throws(() => { "use strict"; ctx.__QUILL__ = {}; });

// invoke: token and arguments travel; a reply resolves; an error rejects with the plain text.
same(await Q.core.invoke("get_stats"), { chars: 3 });
assert.equal(posted[0].token, "tok-123");
same(posted[0].args, {});
await assert.rejects(Q.core.invoke("nope", { a: 1 }), (e) => e === "Command nope not found");
same(posted[1].args, { a: 1 });

// Events: a listener gets { event, id, payload }; after unlisten it gets nothing.
const got = [];
const un = await Q.event.listen("voice:status", (e) => got.push(e));
const listenMsg = posted.at(-1);
assert.equal(listenMsg.cmd, "plugin:event|listen");
ctx.__QUILL_DELIVER__("voice:status", { phase: "recording" });
ctx.__QUILL_DELIVER__("voice:partial", "x");
same(got, [{ event: "voice:status", id: listenMsg.args.handler, payload: { phase: "recording" } }]);
await un();
assert.equal(posted.at(-1).cmd, "plugin:event|unlisten");
same(posted.at(-1).args, { event: "voice:status", eventId: listenMsg.args.handler });
ctx.__QUILL_DELIVER__("voice:status", { phase: "hide" });
assert.equal(got.length, 1);

// A refused listen rejects and leaves no handler behind.
const refused = [];
await assert.rejects(Q.event.listen("refused", (e) => refused.push(e)), (e) => e === "Command plugin:event|listen not allowed by ACL");
ctx.__QUILL_DELIVER__("refused", 1);
assert.equal(refused.length, 0);

// The current window's operations and their keys.
const w = Q.window.getCurrentWindow();
assert.equal(w.label, "panel");
await w.setSize(new Q.window.LogicalSize(240, 64));
same(posted.at(-1), { token: "tok-123", cmd: "plugin:window|set_size", args: { width: 240, height: 64 } });
for (const [op, key] of [["show", "show"], ["hide", "hide"], ["setFocus", "set_focus"], ["unminimize", "unminimize"]]) {
  await w[op]();
  assert.equal(posted.at(-1).cmd, "plugin:window|" + key);
}
await w.setAlwaysOnTop(1);
same(posted.at(-1).args, { value: true });
const focus = [];
await w.onFocusChanged((e) => focus.push(e.payload));
same(posted.at(-1).args.event, "window:focus-changed");
ctx.__QUILL_DELIVER__("window:focus-changed", true);
same(focus, [true]);

// The drag region moves the window; a button inside it does not.
const region = { nodeType: 1, parentElement: null, matches: () => false, hasAttribute: (a) => a === "data-quill-drag-region" };
const button = { nodeType: 1, parentElement: region, matches: (s) => s.includes("button"), hasAttribute: () => false };
let prevented = 0;
const before = posted.length;
docListeners.mousedown({ button: 0, detail: 1, target: region, preventDefault: () => prevented++ });
docListeners.mousedown({ button: 0, detail: 1, target: button, preventDefault: () => prevented++ });
docListeners.mousedown({ button: 2, detail: 1, target: region, preventDefault: () => prevented++ });
await new Promise((r) => setImmediate(r));
same(posted.slice(before).map((m) => m.cmd), ["plugin:window|start_dragging"]);
assert.equal(prevented, 1);
console.log("page api ok");
)JS";

// Runs the node module `harness` with a file holding `script` as its argument.
test::ProcessResult run_in_node(const test::TempDir& tmp, const char* harness, const std::string& script) {
  test::write_file(tmp.path() / "script.js", script);
  // The .mjs ending makes node load the harness as an ES module, which its import lines and
  // top-level await need.
  test::write_file(tmp.path() / "harness.mjs", harness);
  // env looks node up on the PATH given here and exits with 127 when it finds none; the callers
  // rely on that code to skip. The script's path comes after the harness, so the harness sees it
  // as process.argv[2].
  return test::run_process({"/usr/bin/env", "node", (tmp.path() / "harness.mjs").string(),
                            (tmp.path() / "script.js").string()},
                           {"PATH=/usr/local/bin:/usr/bin:/bin"}, tmp.path(), 60000);
}

TEST(PageApiScript, BehavesAsDocumentedInAFakeWebView) {
  test::TempDir tmp;
  // The label and the token must match what the harness expects: getCurrentWindow().label is
  // "panel", and posted messages carry "tok-123".
  auto r = run_in_node(tmp, kHarness, page_api_script("panel", "tok-123"));
  if (r.exit_code == 127) GTEST_SKIP() << "node is not installed";
  // Not fatal, so that the output comparison below reports as well and shows how far the harness
  // came.
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "page api ok\n") << r.err;
}

// The back and forward buttons as the page gets them from the shell: run in
// node with a fake document that records what reaches the element under the point.
constexpr const char* kMouseHarness = R"JS(
import fs from "node:fs";
import vm from "node:vm";
const lines = fs.readFileSync(process.argv[2], "utf8").split("\n").filter(Boolean);
const out = [];
for (const [i, js] of lines.entries()) {
  const target = { dispatchEvent: (e) => { out.push({ at: target.name, type: e.type, ...e.init }); return true; } };
  target.name = i === 2 ? "body" : "el";
  const ctx = {
    document: { elementFromPoint: (x, y) => (i === 2 ? null : (out.push({ point: [x, y] }), target)), body: target },
    MouseEvent: class { constructor(type, init) { this.type = type; this.init = { ...init }; delete this.init.view; } },
  };
  ctx.window = ctx;
  vm.createContext(ctx);
  vm.runInContext(js, ctx);
}
console.log(JSON.stringify(out));
)JS";

TEST(PageApiScript, BackAndForwardButtonsReachThePageWithTheWebsNumbers) {
  // The shell counts the back and forward buttons as 8 and 9, while a web MouseEvent calls them 3
  // and 4.
  EXPECT_EQ(page_mouse_button(8), std::optional<int>(3));
  EXPECT_EQ(page_mouse_button(9), std::optional<int>(4));
  // Other buttons give no value, so they are not turned into page events by this mapping. 3 and 4
  // are among them: a web number passed in by mistake is not accepted as a shell number.
  for (unsigned b : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 10u}) EXPECT_FALSE(page_mouse_button(b)) << b;

  // The fields are pressed, web button, x, y, then ctrl, alt, shift and meta, as the expected
  // events below show. The two presses set opposite modifiers, so a swapped or dropped flag
  // changes the result.
  PageMouseEvent back{true, 3, 12.5, 40, false, true, false, false};
  PageMouseEvent forward{true, 4, 1, 2, true, false, true, true};
  // Third on purpose: the harness answers null from elementFromPoint for index 2, so this event
  // has to fall back to the document's body.
  PageMouseEvent release{false, 3, 7, 8, false, false, false, false};
  test::TempDir tmp;
  // The harness splits its input at newlines and runs each line as a script of its own. A
  // generated script must therefore stay on one line, and the order here decides which event meets
  // the missing element.
  auto r = run_in_node(tmp, kMouseHarness,
                       mouse_event_script(back) + "\n" + mouse_event_script(forward) + "\n" +
                           mouse_event_script(release) + "\n");
  if (r.exit_code == 127) GTEST_SKIP() << "node is not installed";
  // Fatal, because the output of a failed run is not the JSON that the parse below needs.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto got = nlohmann::json::parse(r.out);
  // buttons is a bit mask of what is held: pressing button 3 gives 1 << 3 = 8, button 4 gives 1 <<
  // 4 = 16, and the release leaves 0. The harness logs a point before returning an element, so the
  // third event has no point entry. It also removes view from the recorded fields, so that key is
  // not compared.
  auto want = nlohmann::json::parse(R"([
    {"point": [12.5, 40]},
    {"at": "el", "type": "mousedown", "bubbles": true, "cancelable": true, "composed": true, "button": 3, "buttons": 8,
     "clientX": 12.5, "clientY": 40, "ctrlKey": false, "altKey": true, "shiftKey": false, "metaKey": false},
    {"point": [1, 2]},
    {"at": "el", "type": "mousedown", "bubbles": true, "cancelable": true, "composed": true, "button": 4, "buttons": 16,
     "clientX": 1, "clientY": 2, "ctrlKey": true, "altKey": false, "shiftKey": true, "metaKey": true},
    {"at": "body", "type": "mouseup", "bubbles": true, "cancelable": true, "composed": true, "button": 3, "buttons": 0,
     "clientX": 7, "clientY": 8, "ctrlKey": false, "altKey": false, "shiftKey": false, "metaKey": false}
  ])");
  // Parsed values are compared, so key order and spacing do not matter, but the order of the
  // events does.
  EXPECT_EQ(got, want) << got.dump(1);
}

}  // namespace
