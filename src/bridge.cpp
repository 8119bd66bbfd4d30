/*
 * Carries commands from the pages' scripts to the application and events back to them.
 * on_message() checks the page address and the message token, then sends plugin: commands through
 * authorize_ to plugin() and the rest to handler_; answers go out through a Reply as an ok or err
 * envelope. EventHub keeps, per window, the listeners and a bounded set of events that came before
 * any listener. It decides on deliveries under its mutex and returns them, and Bridge passes them
 * to deliver_ once the lock is released.
 */
#include "bridge.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "logging.h"
#include "platform/random.h"

namespace quill {

using nlohmann::json;

namespace {
constexpr std::string_view kTarget = "quill_talk";

std::string dump(const json& v) { return v.dump(-1, ' ', true, json::error_handler_t::replace); }

// The kind of a JSON value in the reader's words.
std::string found_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string: return fmt::format("string {}", dump(v));
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

Error arg_error(std::string_view key, std::string_view command, std::string_view what) {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, what));
}
}  // namespace

bool is_app_page(std::string_view uri) {
  // The slash ends the origin, so an address whose host merely begins with the same text does not
  // match.
  std::string prefix = std::string(kAppOrigin) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

std::string reply_ok_envelope(const json& value) { return dump(json{{"ok", value}}); }
// Joined as text because json keeps object keys sorted: {"b":1,"a":2} placed in a json object
// would come out with a first.
std::string reply_ok_ordered_envelope(const nlohmann::ordered_json& value) {
  return "{\"ok\":" + value.dump(-1, ' ', true, json::error_handler_t::replace) + "}";
}
std::string reply_err_envelope(std::string_view text) { return dump(json{{"err", std::string(text)}}); }

Reply::~Reply() {
  // Runs when the last owner lets go of the Reply, so a handler that drops it without answering
  // still gives the page an err. claim() comes first in each of these senders, and nothing is sent
  // when it refuses.
  if (claim() && send_) send_(reply_err_envelope("command ended without a reply"));
}
void Reply::ok(const json& value) {
  if (claim() && send_) send_(reply_ok_envelope(value));
}
void Reply::ok_ordered(const nlohmann::ordered_json& value) {
  if (claim() && send_) send_(reply_ok_ordered_envelope(value));
}
void Reply::err(std::string_view text) {
  if (claim() && send_) send_(reply_err_envelope(text));
}

Result<BridgeMessage> parse_bridge_message(std::string_view text, std::string_view token) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("malformed command message");
  auto tok = j.find("token");
  if (tok == j.end() || !tok->is_string() || tok->get_ref<const std::string&>() != token)
    return fail("command message from an unknown script");
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return fail("command message without a command name");
  BridgeMessage m;
  m.cmd = cmd->get<std::string>();
  // Missing and null args both leave m.args at its default, for commands that take none.
  if (auto a = j.find("args"); a != j.end() && !a->is_null()) {
    if (!a->is_object()) return fail(fmt::format("invalid args for command `{}`: expected an object", m.cmd));
    m.args = std::move(*a);
  }
  return m;
}

// Fetches one argument without converting between JSON kinds: the string "5" is not accepted as a
// number, nor 1 as a bool, though a double may be given as an integer. Args that are not an object
// count as a missing key.
template <class T>
Result<T> command_arg(const json& args, std::string_view key, std::string_view command) {
  auto it = args.is_object() ? args.find(std::string(key)) : args.end();
  if (it == args.end())
    return fail(arg_error(key, command, fmt::format("command {} missing required key {}", command, key)));
  const json& v = *it;
  if constexpr (std::is_same_v<T, json>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return fail(arg_error(key, command, fmt::format("invalid type: {}, expected a boolean", found_text(v))));
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return fail(arg_error(key, command, fmt::format("invalid type: {}, expected a string", found_text(v))));
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return fail(arg_error(key, command, fmt::format("invalid type: {}, expected f64", found_text(v))));
    double d = v.get<double>();
    // NaN compares false with everything, so it would pass range tests such as the one set_size
    // makes afterwards.
    if (!std::isfinite(d)) return fail(arg_error(key, command, "invalid value: expected a finite f64"));
    return d;
  } else {
    static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);
    constexpr const char* name = std::is_same_v<T, uint32_t> ? "u32" : "u64";
    // A parsed non-negative integer is stored as unsigned, and testing that first keeps values
    // above the int64_t maximum from turning negative. For u32, 4294967296 passes here and fails
    // the limit below; -1 goes on to the invalid value error, and 2.5 to the invalid type error.
    if (v.is_number_integer() && (v.is_number_unsigned() || v.get<int64_t>() >= 0)) {
      uint64_t u = v.get<uint64_t>();
      if (u > std::numeric_limits<T>::max())
        return fail(arg_error(key, command, fmt::format("invalid value: integer `{}`, expected {}", u, name)));
      return static_cast<T>(u);
    }
    if (v.is_number_integer())
      return fail(arg_error(key, command, fmt::format("invalid value: integer `{}`, expected {}", v.get<int64_t>(), name)));
    return fail(arg_error(key, command, fmt::format("invalid type: {}, expected {}", found_text(v), name)));
  }
}
// The template's body is in this source file, so each type used from other source files needs an
// instantiation here; without one the call does not link.
template Result<bool> command_arg<bool>(const json&, std::string_view, std::string_view);
template Result<std::string> command_arg<std::string>(const json&, std::string_view, std::string_view);
template Result<uint32_t> command_arg<uint32_t>(const json&, std::string_view, std::string_view);
template Result<uint64_t> command_arg<uint64_t>(const json&, std::string_view, std::string_view);
template Result<double> command_arg<double>(const json&, std::string_view, std::string_view);
template Result<json> command_arg<json>(const json&, std::string_view, std::string_view);

// ---- events ---------------------------------------------------------------

EventHub::EventHub(std::vector<std::string> labels) {
  for (auto& l : labels) windows_[l];
}

void EventHub::add_window(std::string_view label) {
  std::lock_guard lk(mu_);
  windows_.try_emplace(std::string(label));
}

void EventHub::remove_window(std::string_view label) {
  std::lock_guard lk(mu_);
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

// held_bytes must equal the sum of the sizes in held, so entries leave the map through here and
// not by a bare erase. The iterator is invalid afterwards.
void EventHub::Window::drop(std::map<std::string, Held, std::less<>>::iterator it) {
  held_bytes -= it->second.bytes;
  held.erase(it);
}

// Called with mu_ locked. The older event of the same name goes first, so it is lost even when the
// new one turns out to be too large. Sizes count the name plus the payload as unescaped JSON:
// event "a" with payload {"x":1} takes 1 + 7 = 8 bytes.
void EventHub::hold(Window& w, Delivery d) {
  // A newer event of a name supersedes the one held before.
  if (auto it = w.held.find(d.event); it != w.held.end()) w.drop(it);
  size_t bytes = d.event.size() + d.payload.dump(-1, ' ', false, json::error_handler_t::replace).size();
  if (bytes > kHeldBytesPerWindow) {
    QUILL_LOG_WARN(kTarget, "event {} for window {} is too large to hold ({} bytes); dropped", d.event, d.label, bytes);
    return;
  }
  // Copied first because the emplace below moves d, and the name inside it, into the Held.
  std::string name = d.event;
  w.held_bytes += bytes;
  w.held.emplace(std::move(name), Held{std::move(d), bytes, ++seq_});
  // The map is sorted by name, so the oldest entry is found by its seq. The new event has the
  // highest seq, so older ones go before it, and it has already been found to fit the byte limit
  // by itself.
  while (w.held.size() > kHeldNamesPerWindow || w.held_bytes > kHeldBytesPerWindow) {
    auto oldest = w.held.begin();
    for (auto it = w.held.begin(); it != w.held.end(); ++it)
      if (it->second.seq < oldest->second.seq) oldest = it;
    w.drop(oldest);
  }
}

// An empty only means every window. Within one window an event is delivered once, however many
// listeners it has, or held, or dropped: it is held only if no listener for that name has existed
// since the last page_reset(), so a page that unlistened does not get old events later.
std::vector<EventHub::Delivery> EventHub::emit(std::string_view event, const json& payload, std::string_view only,
                                               bool hold_unheard) {
  std::lock_guard lk(mu_);
  std::vector<Delivery> now;
  for (auto& [label, w] : windows_) {
    if (!only.empty() && label != only) continue;
    auto it = w.listeners.find(event);
    if (it != w.listeners.end() && !it->second.empty())
      now.push_back(Delivery{label, std::string(event), payload});
    else if (hold_unheard && !w.ever_listened.contains(event))
      hold(w, Delivery{label, std::string(event), payload});
  }
  return now;
}

std::vector<EventHub::Delivery> EventHub::listen(std::string_view label, std::string_view event, uint64_t id) {
  std::lock_guard lk(mu_);
  auto wit = windows_.find(label);
  if (wit == windows_.end()) return {};
  Window& w = wit->second;
  // Registering and taking the held event happen under one lock, so an emit() from another thread
  // comes either before, and its held event is returned here, or after, and finds the listener.
  w.listeners[std::string(event)].insert(id);
  w.ever_listened.insert(std::string(event));
  std::vector<Delivery> out;
  if (auto it = w.held.find(event); it != w.held.end()) {
    out.push_back(std::move(it->second.delivery));
    w.drop(it);
  }
  return out;
}

void EventHub::unlisten(std::string_view label, std::string_view event, uint64_t id) {
  std::lock_guard lk(mu_);
  auto wit = windows_.find(label);
  if (wit == windows_.end()) return;
  auto it = wit->second.listeners.find(event);
  // ever_listened is not touched, so once the last listener is gone later events of this name are
  // dropped, not held.
  if (it != wit->second.listeners.end()) it->second.erase(id);
}

void EventHub::page_reset(std::string_view label) {
  std::lock_guard lk(mu_);
  auto wit = windows_.find(label);
  if (wit == windows_.end()) return;
  wit->second.listeners.clear();
  // Lets events be held again until the new page listens; events already held stay for it.
  wit->second.ever_listened.clear();
}

bool EventHub::listening(std::string_view label, std::string_view event) const {
  std::lock_guard lk(mu_);
  auto wit = windows_.find(label);
  if (wit == windows_.end()) return false;
  auto it = wit->second.listeners.find(event);
  return it != wit->second.listeners.end() && !it->second.empty();
}

// ---- routing ----------------------------------------------------------------

Bridge::Bridge(InvokeHandler handler, Authorize authorize, std::string token, Deliver deliver)
    : handler_(std::move(handler)), authorize_(std::move(authorize)), token_(std::move(token)), deliver_(std::move(deliver)) {}

void Bridge::emit(std::string_view event, const json& payload, std::string_view only, bool hold) {
  for (auto& d : events_.emit(event, payload, only, hold))
    if (deliver_) deliver_(d);
}

void Bridge::on_message(const std::shared_ptr<AppHandle>& app, std::string_view label, std::string_view uri,
                        std::string_view text, std::shared_ptr<Reply> reply) {
  if (!is_app_page(uri)) {
    QUILL_LOG_WARN(kTarget, "command refused: page {} is not one of ours", uri);
    reply->err("commands are only available to the application's own pages");
    return;
  }
  auto msg = parse_bridge_message(text, token_);
  if (!msg) {
    QUILL_LOG_WARN(kTarget, "command refused in window {}: {}", label, msg.error());
    reply->err(msg.error().outer());
    return;
  }
  // A name with this prefix never reaches handler_, and an empty authorize_ refuses all of them.
  if (msg->cmd.rfind("plugin:", 0) == 0) {
    Status allowed = authorize_ ? authorize_(label, msg->cmd) : fail(fmt::format("Command {} not allowed by ACL", msg->cmd));
    if (!allowed) {
      reply->err(allowed.error().outer());
      return;
    }
    plugin(*app, label, *msg, *reply);
    return;
  }
  // req copies the command name, so msg->cmd is still there for the error text, and shares app and
  // reply, so a handler can answer after this call has returned.
  CommandRequest req{msg->cmd, std::move(msg->args), std::string(label), app, reply};
  if (!handler_ || !handler_(req)) reply->err(fmt::format("Command {} not found", msg->cmd));
}

void Bridge::plugin(AppHandle& app, std::string_view label, const BridgeMessage& msg, Reply& reply) {
  const std::string& key = msg.cmd;
  const json& a = msg.args;
  auto answer = [&reply](const Status& s) {
    if (s)
      reply.ok(nullptr);
    else
      reply.err(s.error().outer());
  };

  if (key == "plugin:event|listen") {
    auto event = command_arg<std::string>(a, "event", "listen");
    if (!event) return reply.err(event.error().outer());
    auto id = command_arg<uint64_t>(a, "handler", "listen");
    if (!id) return reply.err(id.error().outer());
    auto held = events_.listen(label, *event, *id);
    // The reply is sent before the held events, so the page has its id confirmed first. The id is
    // the page's own handler number, which it later gives back as eventId to unlisten.
    reply.ok(*id);
    for (auto& d : held)
      if (deliver_) deliver_(d);
    return;
  }
  if (key == "plugin:event|unlisten") {
    auto event = command_arg<std::string>(a, "event", "unlisten");
    if (!event) return reply.err(event.error().outer());
    auto id = command_arg<uint64_t>(a, "eventId", "unlisten");
    if (!id) return reply.err(id.error().outer());
    events_.unlisten(label, *event, *id);
    return reply.ok(nullptr);
  }
  if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
    bool to = key.ends_with("emit_to");
    auto event = command_arg<std::string>(a, "event", to ? "emit_to" : "emit");
    if (!event) return reply.err(event.error().outer());
    std::string target;
    if (to) {
      auto t = command_arg<std::string>(a, "target", "emit_to");
      if (!t) return reply.err(t.error().outer());
      target = *t;
    }
    // The const operator[] requires the key to exist, so contains() comes first; a missing payload
    // is sent as null.
    json payload = a.contains("payload") ? a["payload"] : json();
    reply.ok(nullptr);
    emit(*event, payload, target, /*hold=*/false);
    return;
  }

  // Window operations act on the calling page's own window.
  if (key == "plugin:window|show") return answer(app.show(label));
  if (key == "plugin:window|hide") return answer(app.hide(label));
  if (key == "plugin:window|set_focus") return answer(app.set_focus(label));
  if (key == "plugin:window|unminimize") return answer(app.unminimize(label));
  if (key == "plugin:window|close") return answer(app.request_close(label));
  if (key == "plugin:window|start_dragging") return answer(app.start_dragging(label));
  if (key == "plugin:window|internal_toggle_maximize") return reply.ok(nullptr);  // our windows do not maximise
  if (key == "plugin:window|is_visible") {
    auto v = app.is_visible(label);
    return v ? reply.ok(*v) : reply.err(v.error().outer());
  }
  if (key == "plugin:window|scale_factor") {
    auto v = app.scale_factor(label);
    return v ? reply.ok(*v) : reply.err(v.error().outer());
  }
  if (key == "plugin:window|set_size") {
    auto w = command_arg<double>(a, "width", "set_size");
    if (!w) return reply.err(w.error().outer());
    auto h = command_arg<double>(a, "height", "set_size");
    if (!h) return reply.err(h.error().outer());
    if (*w <= 0 || *h <= 0 || *w > 1e5 || *h > 1e5) return reply.err("window size out of range");
    return answer(app.set_size(label, *w, *h));
  }
  if (key == "plugin:window|set_position") {
    auto x = command_arg<double>(a, "x", "set_position");
    if (!x) return reply.err(x.error().outer());
    auto y = command_arg<double>(a, "y", "set_position");
    if (!y) return reply.err(y.error().outer());
    auto scale = app.scale_factor(label);
    if (!scale) return reply.err(scale.error().outer());
    // Scales the page's coordinates: x = 100.5 at scale 1.5 gives 150.75, rounded to 151. The
    // limit of one million is tested before the cast, so the result fits an int32_t. Negative
    // positions are allowed.
    double px = *x * *scale, py = *y * *scale;
    if (std::fabs(px) > 1e6 || std::fabs(py) > 1e6) return reply.err("window position out of range");
    return answer(app.set_position(label, {static_cast<int32_t>(std::lround(px)), static_cast<int32_t>(std::lround(py))}));
  }
  if (key == "plugin:window|set_always_on_top") {
    auto on = command_arg<bool>(a, "value", "set_always_on_top");
    if (!on) return reply.err(on.error().outer());
    return answer(app.set_always_on_top(label, *on));
  }
  reply.err(fmt::format("Command {} not found", key));
}

std::string random_token() {
  unsigned char buf[16];
  // Without the system's generator there is no secret to be had: a token
  // anyone could guess would defeat its purpose, so the process stops.
  if (auto r = platform::random_bytes(buf); !r) {
    QUILL_LOG_ERROR(kTarget, "random bytes unavailable: {}", r.error());
    std::abort();
  }
  std::string out;
  // Two digits per byte, leading zero kept (10 gives 0a), make exactly 32 characters, the length
  // reference_id() in auth.cpp requires.
  for (unsigned char c : buf) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace quill
