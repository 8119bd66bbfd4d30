// Single instance on Windows: a named mutex of the session marks the first
// process; a second launch hands its arguments and working folder over
// through a named pipe of the first one (message mode, local clients only)
// and waits for its "ok".
#include "platform/single_instance.h"

#include "platform/windows/win.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "logging.h"
#include "platform/windows/wide.h"

namespace quill {

namespace {

constexpr DWORD kMaxMessage = 1 << 20;
constexpr std::string_view kAck = "ok";
constexpr DWORD kPipeBuffer = 64 << 10;
using Clock = std::chrono::steady_clock;

// 64-bit FNV-1a: names the slot after the folder it stands for, so two
// folders (two users' data, two tests) never share one.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::wstring slot_name(const SingleInstanceOptions& opt) {
  std::string id = opt.app_id;
  std::replace(id.begin(), id.end(), '\\', '_');  // a backslash would open a namespace
  return platform::win::to_wide(fmt::format("{}-{:016x}", id, fnv1a(platform::win::to_utf8(opt.dir.wstring()))));
}

std::wstring pipe_name(const SingleInstanceOptions& opt) { return L"\\\\.\\pipe\\" + slot_name(opt); }
std::wstring mutex_name(const SingleInstanceOptions& opt) { return L"Local\\" + slot_name(opt); }

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

DWORD millis_left(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, 60'000));
}

// Finishes an overlapped operation started on `h`: waits until `deadline` or
// until `stop` is set; cancels it otherwise. True with the byte count on
// success; `more` tells a message-mode read that the message goes on.
bool finish_io(HANDLE h, OVERLAPPED& ov, BOOL started, DWORD& n, Clock::time_point deadline, HANDLE stop,
               bool* more = nullptr) {
  if (more) *more = false;
  if (!started) {
    DWORD e = GetLastError();
    if (e == ERROR_MORE_DATA && more) {
      *more = true;
    } else if (e != ERROR_IO_PENDING) {
      return false;
    }
  }
  HANDLE waits[2] = {ov.hEvent, stop};
  DWORD r = WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, millis_left(deadline));
  if (r != WAIT_OBJECT_0) {
    CancelIoEx(h, &ov);
    GetOverlappedResult(h, &ov, &n, TRUE);
    return false;
  }
  if (GetOverlappedResult(h, &ov, &n, FALSE)) return true;
  if (GetLastError() == ERROR_MORE_DATA && more) {
    *more = true;
    return true;
  }
  return false;
}

// Reads one whole message (at most `limit` bytes).
bool read_message(HANDLE h, std::string& out, size_t limit, Clock::time_point deadline, HANDLE stop) {
  Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ev.valid()) return false;
  char buf[4096];
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = ev.get();
    ResetEvent(ev.get());
    DWORD n = 0;
    bool more = false;
    BOOL started = ReadFile(h, buf, sizeof buf, &n, &ov);
    if (started) {
      GetOverlappedResult(h, &ov, &n, FALSE);
    } else if (!finish_io(h, ov, started, n, deadline, stop, &more)) {
      return false;
    }
    out.append(buf, n);
    if (out.size() > limit) return false;
    if (!more) return true;
  }
}

bool write_message(HANDLE h, std::string_view msg, Clock::time_point deadline, HANDLE stop) {
  Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ev.valid()) return false;
  OVERLAPPED ov{};
  ov.hEvent = ev.get();
  DWORD n = 0;
  BOOL started = WriteFile(h, msg.data(), static_cast<DWORD>(msg.size()), &n, &ov);
  if (!started && !finish_io(h, ov, started, n, deadline, stop)) return false;
  if (started) GetOverlappedResult(h, &ov, &n, FALSE);
  return n == msg.size();
}

Result<Handle> create_pipe(const std::wstring& name, bool first) {
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE h = CreateNamedPipeW(name.c_str(), open_mode, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return fail(fmt::format("listen on {}: {}", platform::win::to_utf8(name), platform::win::last_error_text()));
  return Handle(h);
}

class WinInstanceLock final : public InstanceLock {
 public:
  WinInstanceLock(Handle mutex, Handle first_pipe, std::wstring pipe, std::chrono::milliseconds serve_within)
      : mutex_(std::move(mutex)), next_(std::move(first_pipe)), pipe_(std::move(pipe)), serve_within_(serve_within),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~WinInstanceLock() override {
    if (stop_.valid()) SetEvent(stop_.get());
    join_listener();
  }

 private:
  std::string listener_unavailable() const override { return stop_.valid() ? "" : "no stop event"; }
  void serve_handovers(const std::function<void(Handover)>& cb) override {
    Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ev.valid()) return;
    for (;;) {
      if (!next_.valid()) {
        auto p = create_pipe(pipe_, false);
        if (!p) {
          QUILL_LOG_ERROR("quill_talk", "single instance: {}", p.error());
          if (WaitForSingleObject(stop_.get(), 1000) == WAIT_OBJECT_0) return;
          continue;
        }
        next_ = std::move(*p);
      }
      OVERLAPPED ov{};
      ov.hEvent = ev.get();
      ResetEvent(ev.get());
      BOOL connected = ConnectNamedPipe(next_.get(), &ov);
      DWORD err = connected ? ERROR_SUCCESS : GetLastError();
      if (!connected && err == ERROR_IO_PENDING) {
        HANDLE waits[2] = {ev.get(), stop_.get()};
        DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (r != WAIT_OBJECT_0) {
          CancelIoEx(next_.get(), &ov);
          DWORD n = 0;
          GetOverlappedResult(next_.get(), &ov, &n, TRUE);
          return;  // the lock is being destroyed
        }
        DWORD n = 0;
        err = GetOverlappedResult(next_.get(), &ov, &n, FALSE) ? ERROR_SUCCESS : GetLastError();
      }
      Handle conn = std::move(next_);
      // The next instance exists while this client is served, so a second
      // launch meanwhile waits for it instead of finding no pipe.
      if (auto p = create_pipe(pipe_, false)) next_ = std::move(*p);
      if (err != ERROR_SUCCESS && err != ERROR_PIPE_CONNECTED) continue;  // that client went away
      serve(conn.get(), cb);
      DisconnectNamedPipe(conn.get());
      if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return;
    }
  }

  void serve(HANDLE conn, const std::function<void(Handover)>& cb) {
    auto deadline = Clock::now() + serve_within_;
    std::string msg;
    if (!read_message(conn, msg, kMaxMessage, deadline, stop_.get())) return;
    auto h = decode_handover(msg);
    if (!h) return;
    cb(std::move(*h));
    if (!write_message(conn, kAck, deadline, stop_.get())) return;
    // Disconnecting drops what the client has not read yet: wait until it
    // has read the answer and closed its end (or the time is up).
    std::string rest;
    (void)read_message(conn, rest, 64, deadline, stop_.get());
  }

  Handle mutex_;  // its existence marks the first process
  Handle next_;   // the pipe instance the next client connects to
  std::wstring pipe_;
  std::chrono::milliseconds serve_within_;
  Handle stop_;
};

Status hand_over(const std::wstring& pipe, const SingleInstanceOptions& opt, const Handover& mine) {
  auto connect_deadline = Clock::now() + opt.connect_for;
  Handle h;
  for (;;) {
    h = Handle(CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (h.valid()) break;
    DWORD e = GetLastError();
    if (Clock::now() >= connect_deadline) return fail("another instance is running but does not answer");
    if (e == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(pipe.c_str(), std::min<DWORD>(millis_left(connect_deadline), 50) + 1);
    } else if (e == ERROR_FILE_NOT_FOUND) {
      Sleep(std::min<DWORD>(millis_left(connect_deadline), 20));  // holds the mutex, not listening yet
    } else {
      return fail(fmt::format("connect to the running instance: {}", platform::win::system_error_text(e)));
    }
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(h.get(), &mode, nullptr, nullptr);
  auto deadline = Clock::now() + opt.answer_within;
  std::string ack;
  bool taken = write_message(h.get(), encode_handover(mine), deadline, nullptr) &&
               read_message(h.get(), ack, 64, deadline, nullptr) && ack == kAck;
  if (!taken) return fail("the running instance did not take the hand-over");
  return {};
}

}  // namespace

std::filesystem::path instance_socket_path(const SingleInstanceOptions& opt) { return pipe_name(opt); }

Result<std::variant<std::unique_ptr<InstanceLock>, HandedOver>> claim_single_instance(const SingleInstanceOptions& opt,
                                                                                      const Handover& mine) {
  auto mname = mutex_name(opt);
  auto pname = pipe_name(opt);
  Handle mutex(CreateMutexW(nullptr, FALSE, mname.c_str()));
  if (!mutex.valid()) return fail(fmt::format("create the single-instance mutex: {}", platform::win::last_error_text()));
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    mutex.reset();
    auto st = hand_over(pname, opt, mine);
    if (!st) return fail(st.error());
    return HandedOver{};
  }
  auto first = create_pipe(pname, true);
  if (!first) return fail(first.error());
  return std::unique_ptr<InstanceLock>(
      std::make_unique<WinInstanceLock>(std::move(mutex), std::move(*first), std::move(pname), opt.serve_within));
}

}  // namespace quill
