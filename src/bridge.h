// The command bridge between the pages and the backend, independent of the
// web view: the message a page posts, the reply envelope it gets back, the
// routing of "plugin:" keys (after the access check) and of the program's own
// commands, and the event hub that holds events until a page listens (D14).
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/page_events.h"  // the app scheme and origin, is_app_page
#include "platform/shell.h"

namespace quill {

// The window's own focus event (payload: true when it gained the focus).
inline constexpr std::string_view kFocusEvent = "window:focus-changed";

// The reply envelope the page script unpacks: {"ok": value} resolves the
// page's promise with the value, {"err": "text"} rejects it with the text.
std::string reply_ok_envelope(const nlohmann::json& value);
std::string reply_ok_ordered_envelope(const nlohmann::ordered_json& value);
std::string reply_err_envelope(std::string_view text);

// One-shot answer channel of one command call; may be answered from any
// thread. A call dropped without an answer is answered with an error text.
class Reply {
 public:
  using Send = std::function<void(std::string envelope)>;
  explicit Reply(Send send) : send_(std::move(send)) {}
  ~Reply();
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void ok(const nlohmann::json& value);
  // A value whose object members keep their order.
  void ok_ordered(const nlohmann::ordered_json& value);
  void err(std::string_view text);
  bool answered() const { return done_.load(); }

 private:
  bool claim() { return !done_.exchange(true); }
  std::atomic<bool> done_{false};
  Send send_;
};

// A page's message: {"token": "...", "cmd": "...", "args": {...}}. The token
// is the secret that only our injected script knows; args may be absent.
struct BridgeMessage {
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();
};
Result<BridgeMessage> parse_bridge_message(std::string_view text, std::string_view token);

// Events from the backend to the pages. A window's page gets an event when
// it listens to that name. Backend events sent before the page has ever
// listened to the name are held and handed over when it does; a page (re)load
// forgets its listeners. What is held is what a page can still use: per
// window and event name only the newest event (an older one describes a state
// that has passed), at most kHeldNamesPerWindow names and kHeldBytesPerWindow
// bytes of payload per window (the oldest go first; an event larger than that
// alone is not held). Events that pages send each other are never held.
class EventHub {
 public:
  static constexpr size_t kHeldNamesPerWindow = 32;
  static constexpr size_t kHeldBytesPerWindow = size_t{1} << 20;
  struct Delivery {
    std::string label;
    std::string event;
    nlohmann::json payload;
  };

  explicit EventHub(std::vector<std::string> labels = {});
  void add_window(std::string_view label);
  void remove_window(std::string_view label);
  // What to deliver now for an event to every window (or to `only`); `hold`
  // is false for events from pages.
  std::vector<Delivery> emit(std::string_view event, const nlohmann::json& payload, std::string_view only = {},
                             bool hold = true);
  // Registers a listener; returns the held event of that name, if any.
  std::vector<Delivery> listen(std::string_view label, std::string_view event, uint64_t id);
  void unlisten(std::string_view label, std::string_view event, uint64_t id);
  void page_reset(std::string_view label);
  bool listening(std::string_view label, std::string_view event) const;

 private:
  struct Held {
    Delivery delivery;
    size_t bytes = 0;
    uint64_t seq = 0;
  };
  struct Window {
    std::map<std::string, std::set<uint64_t>, std::less<>> listeners;
    std::set<std::string, std::less<>> ever_listened;
    std::map<std::string, Held, std::less<>> held;  // by event name
    size_t held_bytes = 0;
    void drop(std::map<std::string, Held, std::less<>>::iterator it);
  };
  void hold(Window& w, Delivery d);
  mutable std::mutex mu_;
  std::map<std::string, Window, std::less<>> windows_;
  uint64_t seq_ = 0;
};

// Routes one page message on the event-loop thread. `deliver` hands events
// to a window's page (the web view side).
class Bridge {
 public:
  using Authorize = std::function<Status(std::string_view label, std::string_view key)>;
  using Deliver = std::function<void(const EventHub::Delivery&)>;

  Bridge(InvokeHandler handler, Authorize authorize, std::string token, Deliver deliver);

  const std::string& token() const { return token_; }
  EventHub& events() { return events_; }

  // `label` is the window whose web view posted the message and `uri` the
  // address that web view shows. Messages from pages that are not ours are
  // refused without running anything.
  void on_message(const std::shared_ptr<AppHandle>& app, std::string_view label, std::string_view uri,
                  std::string_view text, std::shared_ptr<Reply> reply);

  // Backend events: to every page, or to one window's page. `hold` is false
  // for the events pages send each other.
  void emit(std::string_view event, const nlohmann::json& payload, std::string_view only = {}, bool hold = true);

 private:
  void plugin(AppHandle& app, std::string_view label, const BridgeMessage& msg, Reply& reply);

  InvokeHandler handler_;
  Authorize authorize_;
  std::string token_;
  Deliver deliver_;
  EventHub events_;
};

// Decoding of one named command argument, with the texts the pages get:
// "invalid args `{key}` for command `{cmd}`: command {cmd} missing required key {key}"
// and "invalid args `{key}` for command `{cmd}`: invalid type: ..., expected ...".
template <class T>
Result<T> command_arg(const nlohmann::json& args, std::string_view key, std::string_view command);
extern template Result<bool> command_arg<bool>(const nlohmann::json&, std::string_view, std::string_view);
extern template Result<std::string> command_arg<std::string>(const nlohmann::json&, std::string_view, std::string_view);
extern template Result<uint32_t> command_arg<uint32_t>(const nlohmann::json&, std::string_view, std::string_view);
extern template Result<uint64_t> command_arg<uint64_t>(const nlohmann::json&, std::string_view, std::string_view);
extern template Result<double> command_arg<double>(const nlohmann::json&, std::string_view, std::string_view);
extern template Result<nlohmann::json> command_arg<nlohmann::json>(const nlohmann::json&, std::string_view,
                                                                   std::string_view);

// A random token of 32 hexadecimal digits.
std::string random_token();

}  // namespace quill
