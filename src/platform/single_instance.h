// Single instance: the first process holds a lock and listens (Linux: on a
// socket in the runtime folder); a later launch hands its arguments and
// working folder to it and ends. The hand-over message and the listener's
// thread are portable (single_instance.cpp); the back ends claim the slot
// and serve it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "error.h"

namespace quill {

// What a second launch hands over.
struct Handover {
  std::vector<std::string> args;  // program path first
  std::string cwd;
  bool operator==(const Handover&) const = default;
};

// The hand-over message (JSON) and its reader; a reader refuses anything
// that is not exactly that shape.
std::string encode_handover(const Handover& h);
Result<Handover> decode_handover(std::string_view text);

struct SingleInstanceOptions {
  std::filesystem::path dir;  // the runtime folder
  std::string app_id;
  // How long a second launch keeps trying to reach a first one that holds
  // the lock but is not listening yet, and waits for its answer.
  std::chrono::milliseconds connect_for{3000};
  std::chrono::milliseconds answer_within{5000};
  // Where the socket goes when `dir/<app_id>.sock` is longer than a socket
  // address holds (a long home without a runtime folder): a folder
  // "quill-talk-<uid>" of mode 0700 below this one, the socket named by a
  // digest of `dir`.
  std::filesystem::path short_socket_base = "/tmp";
  // The first process: how long one connection may take from accept to the
  // end of its message, and how many it serves at once (when full, the
  // oldest is dropped for a new one).
  std::chrono::milliseconds serve_within{2000};
  size_t max_connections = 64;
};

// The socket of the slot in `opt.dir`: `dir/<app_id>.sock`, or the short
// form described at `short_socket_base` when that is too long.
std::filesystem::path instance_socket_path(const SingleInstanceOptions& opt);

// The lock of the first process. Destroying it stops listening and releases it.
class InstanceLock {
 public:
  virtual ~InstanceLock();
  // Starts taking hand-overs on a thread of the lock; `on_handover` runs there.
  Status listen(std::function<void(Handover)> on_handover);

 protected:
  // Why the listener cannot run (the back end could not make what wakes it
  // up to stop), or empty.
  virtual std::string listener_unavailable() const = 0;
  // The listener: takes hand-overs until the lock is being destroyed.
  virtual void serve_handovers(const std::function<void(Handover)>& on_handover) = 0;
  // Waits for the listener's end; a back end's destructor calls it after
  // waking the listener up, before its own members go.
  void join_listener();

 private:
  std::thread thread_;
};

struct HandedOver {};

// Claims the single-instance slot; when another process has it, hands
// `mine` over to that process and returns HandedOver.
Result<std::variant<std::unique_ptr<InstanceLock>, HandedOver>> claim_single_instance(const SingleInstanceOptions& opt,
                                                                                      const Handover& mine);

}  // namespace quill
