// Helpers shared by the unit tests: temporary folders, environment overrides
// and running the program as a subprocess.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "platform/known_folders.h"
#include "platform/windows/win.h"
#endif

namespace quill::test {

// Polls `cond` every millisecond until it holds or `limit` passes.
template <class Cond>
bool eventually(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Polls `pred` every few milliseconds until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // A new name each time: create_directory says false when it exists.
    static std::atomic<unsigned> serial{0};
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / ("quill-test-" + std::to_string(rd()) + "-" + std::to_string(serial++));
      if (std::filesystem::create_directory(path_)) break;
    }
    // Its owner's alone (0700 where modes exist).
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(name, value);
  }
  ~ScopedEnv() { set(name_.c_str(), old_); }

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable there.
    ::_putenv_s(name, value ? value->c_str() : "");
#else
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
#endif
  }

  std::string name_;
  std::optional<std::string> old_;
};

// Points the per-user data folder (the one that plays LocalAppData) at
// `folder` for the scope, or leaves the program without one (nullopt): on
// Linux through XDG_DATA_HOME and HOME, on Windows through the known-folders
// back end's test override.
class ScopedDataHome {
 public:
  explicit ScopedDataHome(const std::optional<std::filesystem::path>& folder)
#ifdef _WIN32
  {
    platform::set_local_app_data_override(platform::LocalAppDataOverride{folder});
  }
  ~ScopedDataHome() { platform::set_local_app_data_override(std::nullopt); }
#else
      : xdg_("XDG_DATA_HOME", folder ? std::optional<std::string>(folder->string()) : std::nullopt),
        home_("HOME", folder ? std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt
                             : std::optional<std::string>("")) {
  }

 private:
  ScopedEnv xdg_;
  ScopedEnv home_;
#endif
  ScopedDataHome(const ScopedDataHome&) = delete;
  ScopedDataHome& operator=(const ScopedDataHome&) = delete;
};

// The permission bits of `p` (0777 mask). Windows has no such modes (the
// library makes some up from the read-only flag), so checks of modes are
// built on Linux only, each guarded where it stands.
inline unsigned mode_of(const std::filesystem::path& p) {
  return static_cast<unsigned>(std::filesystem::status(p).permissions() & std::filesystem::perms::mask) & 0777u;
}

// Sets the modification time of `p` to `since_epoch` after 1970 (to the
// 100 ns on Windows, where the library's own setter keeps whole seconds).
inline void set_mtime(const std::filesystem::path& p, std::chrono::nanoseconds since_epoch) {
#ifdef _WIN32
  HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("set_mtime: cannot open " + p.string());
  // FILETIME: 100 ns ticks since 1601-01-01.
  const auto ticks = static_cast<uint64_t>(since_epoch.count() / 100 + 116444736000000000LL);
  FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  const BOOL ok = SetFileTime(h, nullptr, nullptr, &ft);
  CloseHandle(h);
  if (!ok) throw std::runtime_error("set_mtime: cannot set the time of " + p.string());
#else
  std::filesystem::last_write_time(
      p, std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(since_epoch)));
#endif
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `argv` with `env` ("NAME=value" entries, the whole environment),
// capturing both outputs; gives up after `timeout_ms` (the child is killed).
ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::filesystem::path& cwd, int timeout_ms = 20000);

// Sends the standard error stream (descriptor 2) to a temporary file for the scope, so that a
// library's complaints do not clutter the test output; text() reads it.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string text() const;

 private:
  TempDir dir_;
  int saved_ = -1;
};

}  // namespace quill::test
