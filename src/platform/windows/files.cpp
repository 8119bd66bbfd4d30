// The per-user files on Windows: wide paths throughout (std::filesystem::path
// holds UTF-16 here), handles opened with explicit sharing, replacement by
// MoveFileExW over the target while the temporary file is held.
#include "platform/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/windows/win.h"
#include "platform/windows/wide.h"

namespace quill::platform {
namespace fs = std::filesystem;
using win::system_error_text;

namespace {

// A handle closed when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  // Closes now; false (GetLastError set) when the system refused.
  bool reset() {
    if (!valid()) return true;
    return CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0;
  }

 private:
  HANDLE h_;
};

std::string error_text(DWORD err) { return system_error_text(err); }

bool is_missing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// Opens an existing file for reading (others may read, write and delete it
// meanwhile) and checks that it is a regular file on disk.
Result<Handle> open_regular(const fs::path& path) {
  Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return fail(error_text(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return fail("not a regular file");
  if (!GetFileInformationByHandle(h.get(), &info)) return fail(error_text(GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail("not a regular file");
  return h;
}

// Reads up to `limit` bytes into `out`; false (GetLastError set) on an error.
bool read_some(HANDLE h, std::string& out, size_t limit, bool& eof) {
  char buf[16384];
  DWORD n = 0;
  if (!ReadFile(h, buf, static_cast<DWORD>(std::min(sizeof buf, limit)), &n, nullptr)) return false;
  eof = n == 0;
  out.append(buf, n);
  return true;
}

// Writes all of `text` at the handle's position; false (GetLastError set) on an error.
bool write_all(HANDLE h, std::string_view text) {
  while (!text.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, text.data(), chunk, &n, nullptr)) return false;
    text.remove_prefix(n);
  }
  return true;
}

// How long a writer waits for the temporary file another writer holds.
constexpr auto kLockWait = std::chrono::seconds(30);

// Opens the fixed temporary file for this writer alone (others may only
// rename or delete it): the open is the lock. Waits while another writer
// holds it.
Result<Handle> lock_temp(const fs::path& tmp) {
  const auto give_up = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    Handle h(CreateFileW(tmp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.valid()) {
      BY_HANDLE_FILE_INFORMATION info{};
      if (!GetFileInformationByHandle(h.get(), &info)) return fail(error_text(GetLastError()));
      if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return fail("temporary file is not a regular file");
      return h;
    }
    DWORD err = GetLastError();
    // Held by another writer, or being renamed away by it.
    bool busy = err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED;
    if (!busy || std::chrono::steady_clock::now() > give_up) return fail(error_text(err));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

Result<std::string> read_regular_file(const fs::path& path, size_t max_bytes) {
  auto h = open_regular(path);
  if (!h) return fail(h.error());
  auto too_large = [&] { return fail(fmt::format("file too large (more than {} bytes)", max_bytes)); };
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h->get(), &size) && static_cast<uint64_t>(size.QuadPart) > max_bytes) return too_large();
  std::string out;
  bool eof = false;
  while (!eof) {
    // One byte past the cap tells a file that grew meanwhile.
    if (!read_some(h->get(), out, max_bytes + 1 - out.size(), eof)) return fail(error_text(GetLastError()));
    if (out.size() > max_bytes) return too_large();
  }
  return out;
}

Status for_each_line(const fs::path& path, const std::function<void(std::string_view)>& line) {
  auto h = open_regular(path);
  if (!h) return fail(h.error());
  std::string buf;
  bool eof = false;
  while (!eof) {
    if (!read_some(h->get(), buf, 65536, eof)) return fail(error_text(GetLastError()));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
      line(std::string_view(buf).substr(start, nl - start));
    buf.erase(0, start);
  }
  if (!buf.empty()) line(buf);
  return {};
}

tl::expected<void, ReplaceFailure> replace_file_through(const fs::path& target, const fs::path& tmp,
                                                         std::string_view text) {
  auto failed = [](bool renaming, DWORD err) {
    return tl::unexpected<ReplaceFailure>(ReplaceFailure{renaming, Error(error_text(err))});
  };
  auto h = lock_temp(tmp);
  if (!h) return tl::unexpected<ReplaceFailure>(ReplaceFailure{false, std::move(h.error())});
  auto give_up = [&](bool renaming, DWORD err) {
    DeleteFileW(tmp.c_str());  // deleted once our handle closes
    h->reset();
    return failed(renaming, err);
  };
  if (SetFilePointer(h->get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(h->get()) ||
      !write_all(h->get(), text) || !FlushFileBuffers(h->get()))
    return give_up(false, GetLastError());
  // Renamed while still held: no other writer can slip in between.
  if (!MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return give_up(true, GetLastError());
  if (!h->reset()) return failed(false, GetLastError());
  return {};
}

Result<std::optional<FileInfo>> file_info(const fs::path& path) {
  // Links followed: the facts of the final target.
  Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) {
    DWORD err = GetLastError();
    if (is_missing(err)) return std::optional<FileInfo>();
    return fail(error_text(err));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return fail(error_text(GetLastError()));
  FileInfo out;
  out.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.regular = !out.directory && GetFileType(h.get()) == FILE_TYPE_DISK;
  out.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // FILETIME: 100 ns ticks since 1601-01-01.
  const uint64_t ticks =
      (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  constexpr uint64_t kEpochTicks = 116444736000000000ULL;  // 1970-01-01
  out.mtime_ms = ticks > kEpochTicks ? static_cast<int64_t>((ticks - kEpochTicks) / 10000) : 0;
  return std::optional<FileInfo>(out);
}

Result<uint64_t> free_space(const fs::path& path) {
  // The bytes available to this user (disk quotas counted).
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) return fail(error_text(GetLastError()));
  return static_cast<uint64_t>(available.QuadPart);
}

// The per-user folders live below the user's own profile, whose access list
// already keeps other users out: a new folder inherits it.
Status create_private_dir(const fs::path& dir) {
  if (dir.empty()) return fail("no folder named");
  DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail("not a folder");
  }
  DWORD err = GetLastError();
  if (!is_missing(err)) return fail(error_text(err));
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto up = create_private_dir(parent); !up) return up;
  }
  if (!CreateDirectoryW(dir.c_str(), nullptr)) {
    err = GetLastError();
    // Another process may have made it meanwhile.
    if (err == ERROR_ALREADY_EXISTS) {
      attrs = GetFileAttributesW(dir.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
      return fail("not a folder");
    }
    return fail(error_text(err));
  }
  return {};
}

Status write_private_file(const fs::path& path, std::string_view text) {
  // The link itself is opened, never its target, and then refused.
  Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return fail(Error(error_text(GetLastError())).context("open"));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return fail(Error(error_text(GetLastError())).context("open"));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(Error("is a symbolic link").context("open"));
  if (!SetEndOfFile(h.get()) || !write_all(h.get(), text)) return fail(Error(error_text(GetLastError())).context("write"));
  if (!h.reset()) return fail(Error(error_text(GetLastError())).context("write"));
  return {};
}

Status remove_file(const fs::path& path) {
  if (DeleteFileW(path.c_str())) return {};
  DWORD err = GetLastError();
  if (is_missing(err)) return {};
  return fail(error_text(err));
}

void AppendFile::close() {
  if (handle_ != kNoHandle) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, kNoHandle)));
}

Result<AppendFile> AppendFile::open(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(error_text(GetLastError()));
  return AppendFile(reinterpret_cast<intptr_t>(h));
}

Status AppendFile::append(std::string_view text) {
  if (handle_ == kNoHandle) return fail(error_text(ERROR_INVALID_HANDLE));
  if (text.empty()) return {};
  if (text.size() > 0xFFFFFFFFu) return fail("short write");
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // An offset of all ones writes at the end of the file, whoever else appends.
  OVERLAPPED at_end{};
  at_end.Offset = 0xFFFFFFFF;
  at_end.OffsetHigh = 0xFFFFFFFF;
  DWORD n = 0;
  if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, &at_end)) {
    DWORD err = GetLastError();
    if (n == 0) return fail(error_text(err));
  }
  if (n == text.size()) return {};
  // A short write: the file now ends with the `n` bytes written; cut them off.
  auto cut_back_failed = [](DWORD err) { return fail(Error(error_text(err)).context("cut back a partial write")); };
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return cut_back_failed(GetLastError());
  if (size.QuadPart < static_cast<LONGLONG>(n)) return cut_back_failed(ERROR_INVALID_DATA);
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = size.QuadPart - n;
  if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) return cut_back_failed(GetLastError());
  return fail("short write");
}

void remove_unheld_temp_file(const fs::path& tmp) {
  // Opening it for ourselves alone fails while a writer holds it.
  Handle h(CreateFileW(tmp.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
}

bool process_running(uint32_t pid) {
  HANDLE proc = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!proc) return false;
  DWORD code = 0;
  bool running = GetExitCodeProcess(proc, &code) && code == STILL_ACTIVE;
  CloseHandle(proc);
  return running;
}

// Windows has no mode bits: the per-user folder inherits the access list of
// the user's profile, which already keeps other users out. Nothing to change.
std::vector<std::string> tighten_modes(const fs::path&, const std::vector<std::string>&) { return {}; }

}  // namespace quill::platform
