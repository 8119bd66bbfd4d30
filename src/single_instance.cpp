/*
 * Turns a launch's arguments and working folder into a JSON message and back, and runs the thread
 * that receives such messages. listen starts at most one thread, which passes the callback to
 * serve_handovers; join_listener waits until that returns.
 */
#include "platform/single_instance.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <exception>

#include "logging.h"

namespace quill {

using nlohmann::json;

std::string encode_handover(const Handover& h) {
  // Bytes that are not valid UTF-8 become U+FFFD; the default handler would throw instead.
  return json{{"args", h.args}, {"cwd", h.cwd}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Handover> decode_handover(std::string_view text) {
  // Parsing without exceptions yields a discarded value on bad input. A single non-string argument
  // refuses the whole message.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("malformed hand-over message");
  auto a = j.find("args");
  auto c = j.find("cwd");
  if (a == j.end() || !a->is_array() || c == j.end() || !c->is_string()) return fail("malformed hand-over message");
  Handover h;
  for (auto& v : *a) {
    if (!v.is_string()) return fail("malformed hand-over message");
    h.args.push_back(v.get<std::string>());
  }
  h.cwd = c->get<std::string>();
  return h;
}

// Destroying a joinable std::thread terminates the process.
InstanceLock::~InstanceLock() { join_listener(); }

Status InstanceLock::listen(std::function<void(Handover)> on_handover) {
  if (thread_.joinable()) return fail("already listening");
  if (auto why = listener_unavailable(); !why.empty())
    return fail(fmt::format("start the single-instance listener: {}", why));
  try {
    thread_ = std::thread([this, cb = std::move(on_handover)] {
      // An exception that left the thread function would terminate the process too.
      try {
        serve_handovers(cb);
      } catch (const std::exception& e) {
        QUILL_LOG_ERROR("quill_talk", "single instance: listener failed: {}", e.what());
      }
    });
  } catch (const std::exception& e) {
    return fail(fmt::format("start the single-instance listener: {}", e.what()));
  }
  return {};
}

void InstanceLock::join_listener() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace quill
