/*
 * Produces the JavaScript that connects a page with the native side. In the page, invoke posts a
 * JSON text with token, command and arguments, then resolves to the reply's "ok" value or throws
 * its "err" value. Listeners stay in a map inside the page, and the native side is told only the
 * event name and a numeric id. Events travel the other way as scripts from deliver_script, which
 * call the handlers registered under that name. Mouse buttons take a separate route, as DOM events
 * built by mouse_event_script.
 */
#include "page_api.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "bridge.h"

namespace quill {

namespace {
// The page API object, defined once per page load at document start. It
// exists only in the top frame of a page of our own scheme; the bridge
// refuses messages without the per-process token held in this closure.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (window.top !== window || location.protocol !== "quill:" || location.host !== "localhost") return;
  if (window.__QUILL__) return;
  const LABEL = __LABEL__;
  const TOKEN = __TOKEN__;
  const FOCUS_EVENT = __FOCUS_EVENT__;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quill;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);

  function invoke(cmd, args) {
    let text;
    try {
      text = JSON.stringify({ token: TOKEN, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return Promise.resolve(post(text)).then(
      (reply) => {
        const env = typeof reply === "string" ? JSON.parse(reply) : reply;
        if (env && Object.prototype.hasOwnProperty.call(env, "err")) throw env.err;
        return env ? env.ok : null;
      },
      (e) => { throw String(e && e.message ? e.message : e); });
  }

  // Event listeners of this page: id -> { event, handler }.
  const listeners = new Map();
  let nextId = 1;
  async function listen(event, handler) {
    const id = nextId++;
    listeners.set(id, { event: String(event), handler });
    try {
      await invoke("plugin:event|listen", { event: String(event), handler: id });
    } catch (e) {
      listeners.delete(id);
      throw e;
    }
    return () => unlisten(String(event), id);
  }
  function unlisten(event, id) {
    if (!listeners.delete(id)) return Promise.resolve();
    return invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
  }
  function deliver(event, payload) {
    for (const [id, l] of Array.from(listeners)) {
      if (l.event !== event) continue;
      try {
        l.handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }
  async function emit(event, payload) {
    await invoke("plugin:event|emit", { event: String(event), payload: payload === undefined ? null : payload });
  }

  class LogicalSize {
    constructor(width, height) { this.type = "Logical"; this.width = width; this.height = height; }
  }
  class LogicalPosition {
    constructor(x, y) { this.type = "Logical"; this.x = x; this.y = y; }
  }
  const current = Object.freeze({
    label: LABEL,
    show: () => invoke("plugin:window|show").then(() => undefined),
    hide: () => invoke("plugin:window|hide").then(() => undefined),
    close: () => invoke("plugin:window|close").then(() => undefined),
    unminimize: () => invoke("plugin:window|unminimize").then(() => undefined),
    setFocus: () => invoke("plugin:window|set_focus").then(() => undefined),
    setSize: (s) => invoke("plugin:window|set_size", { width: s.width, height: s.height }).then(() => undefined),
    setPosition: (p) => invoke("plugin:window|set_position", { x: p.x, y: p.y }).then(() => undefined),
    setAlwaysOnTop: (on) => invoke("plugin:window|set_always_on_top", { value: !!on }).then(() => undefined),
    isVisible: () => invoke("plugin:window|is_visible"),
    scaleFactor: () => invoke("plugin:window|scale_factor"),
    startDragging: () => invoke("plugin:window|start_dragging").then(() => undefined),
    onFocusChanged: (handler) => listen(FOCUS_EVENT, handler),
  });

  // Drag regions: a press of the main button on an element marked with
  // data-quill-drag-region (and not inside a button, link or field) moves the window.
  function inDragRegion(target) {
    for (let el = target; el && el.nodeType === 1; el = el.parentElement) {
      if (el.matches("button, a, input, select, textarea, [data-quill-no-drag]")) return false;
      if (el.hasAttribute("data-quill-drag-region")) return true;
    }
    return false;
  }
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !inDragRegion(e.target)) return;
    e.preventDefault();
    if (e.detail === 2) invoke("plugin:window|internal_toggle_maximize").catch(() => {});
    else current.startDragging().catch(() => {});
  }, true);

  const api = Object.freeze({
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen, emit }),
    window: Object.freeze({ getCurrentWindow: () => current, LogicalSize, LogicalPosition }),
  });
  Object.defineProperty(window, "__QUILL__", { value: api, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__QUILL_DELIVER__", { value: deliver, writable: false, configurable: false, enumerable: false });
})();
)JS";

// The search resumes behind the inserted text, so a replacement that contains `what` is not
// expanded again. `what` must not be empty, since an empty text matches at every position and the
// loop would not end.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
    s.replace(pos, what.size(), with);
}
}  // namespace

// Fills the placeholders of the script template. Each value goes in as a JSON string literal,
// which brings its own quotes and escapes: the label main becomes "main" with the quotes, so the
// template has none around its placeholders. A label or token that is not valid UTF-8 makes dump
// throw, as no replacing error handler is passed here.
std::string page_api_script(std::string_view label, std::string_view token) {
  using nlohmann::json;
  std::string s(kScript);
  replace_all(s, "__LABEL__", json(std::string(label)).dump(-1, ' ', true));
  replace_all(s, "__TOKEN__", json(std::string(token)).dump(-1, ' ', true));
  // This must be the name under which the native side emits focus changes, because onFocusChanged
  // listens for exactly this text.
  replace_all(s, "__FOCUS_EVENT__", json(std::string(kFocusEvent)).dump(-1, ' ', true));
  return s;
}

// For the event "tick" and the payload {"n":1} the script ends in the call
// __QUILL_DELIVER__("tick", {"n":1}). The page walks a copy of its listener map, so handlers may
// add or remove listeners meanwhile, and one that throws is logged without stopping the rest.
std::string deliver_script(std::string_view event, const nlohmann::json& payload) {
  using nlohmann::json;
  // With ASCII-only output, characters such as U+2028 are escaped and cannot disturb the script.
  // Bytes that are not UTF-8 turn into U+FFFD instead of throwing, so odd event data still gets
  // delivered.
  auto e = json(std::string(event)).dump(-1, ' ', true, json::error_handler_t::replace);
  auto p = payload.dump(-1, ' ', true, json::error_handler_t::replace);
  // The test in front makes the script do nothing in a page where the API was not set up, for
  // example one of another scheme.
  return "window.__QUILL_DELIVER__ && window.__QUILL_DELIVER__(" + e + ", " + p + ");";
}

// X11 numbers the back and forward buttons 8 and 9, while the web's MouseEvent.button calls them 3
// and 4. Other buttons give nullopt.
std::optional<int> page_mouse_button(unsigned x_button) {
  if (x_button == 8) return 3;
  if (x_button == 9) return 4;
  return std::nullopt;
}

std::string mouse_event_script(const PageMouseEvent& e) {
  // buttons: the web's mask of the buttons held after the event (back 8, forward 16).
  int held = !e.press ? 0 : e.button == 3 ? 8 : e.button == 4 ? 16 : 0;
  // NaN and infinity would be printed as nan and inf, which are not JavaScript numbers, so they
  // become 0.
  auto num = [](double v) { return std::isfinite(v) ? fmt::format("{:.2f}", v) : std::string("0"); };
  auto flag = [](bool b) { return b ? "true" : "false"; };
  // Doubled braces are fmt's escape for a single brace in the script; a lone one would be read as
  // a placeholder.
  return fmt::format(
      "(function () {{ var x = {}, y = {}; var t = document.elementFromPoint(x, y) || document.body; if (!t) return; "
      "t.dispatchEvent(new MouseEvent(\"{}\", {{ bubbles: true, cancelable: true, composed: true, view: window, "
      "button: {}, buttons: {}, clientX: x, clientY: y, ctrlKey: {}, altKey: {}, shiftKey: {}, metaKey: {} }})); }})();",
      num(e.x), num(e.y), e.press ? "mousedown" : "mouseup", e.button, held, flag(e.ctrl), flag(e.alt), flag(e.shift),
      flag(e.meta));
}

}  // namespace quill
