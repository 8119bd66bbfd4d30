// Reading and replacing the per-user files safely: a file we read must be a
// regular file (a FIFO or a device never blocks or floods start-up), whole
// reads are capped, and a replaced file keeps its symbolic link and leaves no
// temporary files behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace quill::platform {

// Caps of the whole-file reads (bytes): far above what the files hold.
inline constexpr size_t kSettingsFileCap = 1 << 20;
inline constexpr size_t kSessionFileCap = 64 << 10;
inline constexpr size_t kTermFileCap = 16 << 20;

// The whole content of a regular file of at most `max_bytes`. Opened without
// blocking; errors: the system error of the open, "not a regular file",
// "file too large (more than N bytes)".
Result<std::string> read_regular_file(const std::filesystem::path& path, size_t max_bytes);

// Reads a regular file in pieces and calls `line` for every line (without
// its line feed; a last line without one included). No size cap.
Status for_each_line(const std::filesystem::path& path, const std::function<void(std::string_view)>& line);

// What the system says about an existing path (symbolic links followed).
struct FileInfo {
  bool regular = false;    // a regular file
  bool directory = false;  // a folder
  uint64_t size = 0;       // bytes
  int64_t mtime_ms = 0;    // last change, milliseconds since the Unix epoch (0 before it)
};

// The facts about `path`; nothing when it does not exist. Errors: the system
// error of the query (for example, permission denied on a folder on the way).
Result<std::optional<FileInfo>> file_info(const std::filesystem::path& path);

// The bytes this process may still write on the file system holding the
// existing path `path` (what is reserved for the administrator not
// counted). Errors: the system error of the query.
Result<uint64_t> free_space(const std::filesystem::path& path);

// Creates the folder `dir` and any missing folders above it, each created one
// with mode 0700 whatever the process's file-creation mask says. A folder
// that already exists is left as it is. Errors: the system error, or "not a
// folder" when `dir` exists as something else.
Status create_private_dir(const std::filesystem::path& dir);

// Writes `text` as the whole content of `path` in place: created or
// truncated, mode 0600 (a wider mode of an existing file is narrowed), never
// through a symbolic link. Errors: the system error, with a context naming
// the step and the file: "open auth.json", "set the mode of auth.json",
// "write auth.json".
Status write_private_file(const std::filesystem::path& path, std::string_view text);

// Deletes the file `path`; a file that does not exist is no error.
Status remove_file(const std::filesystem::path& path);

// A file held open for appending, created with mode 0600 when missing. Each
// `append` is one write at the end of the file; a write cut short (a full
// disk, a file size limit) is cut back off again, so a partial record never
// glues itself to the next one. Closed when destroyed.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}
  AppendFile& operator=(AppendFile&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
  }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile() { close(); }

  // Opens `path` for appending. Errors: the system error of the open.
  static Result<AppendFile> open(const std::filesystem::path& path);

  // Appends `text` with one write. Errors: the system error, "short write"
  // (the part written was cut back off), or a failed cut back (context
  // "cut back a partial write").
  Status append(std::string_view text);

  bool is_open() const { return handle_ != kNoHandle; }

 private:
  static constexpr intptr_t kNoHandle = -1;
  explicit AppendFile(intptr_t handle) : handle_(handle) {}
  void close();  // the system's close of the handle, when one is open
  intptr_t handle_ = kNoHandle;  // the system's descriptor or handle
};

// Where a replace through a temporary file failed: `renaming` is true when
// the temporary file was written completely and only the rename failed.
struct ReplaceFailure {
  bool renaming = false;
  Error error;
};

// Replaces the file's content atomically: "<file>.tmp" beside it, fsync,
// rename. A symbolic link is written through: the link's final target gets
// the new content and the link stays. The temporary name is fixed and taken
// under a lock, so writers (of any process) take turns and a killed writer
// leaves at most that one file, which the next write reuses. Mode 0600.
tl::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& path, std::string_view text);

// The step below `replace_file`: writes `text` to `tmp` (taken under its
// lock, truncated, mode 0600), fsyncs it and renames it over `target`; the
// temporary file is removed again on failure.
tl::expected<void, ReplaceFailure> replace_file_through(const std::filesystem::path& target,
                                                         const std::filesystem::path& tmp, std::string_view text);

// Removes temporary files of `file` left by a writer that was killed: the
// fixed "<file>.tmp" when no writer holds it, and "<file>.tmp<pid>" of
// earlier versions whose process is gone.
void remove_stale_temp_files(const std::filesystem::path& file);

// The system's steps below `replace_file` and `remove_stale_temp_files`
// (which are portable, file_replace.cpp): removing the fixed temporary file
// `tmp` unless a writer holds it, and whether process `pid` still runs.
void remove_unheld_temp_file(const std::filesystem::path& tmp);
bool process_running(uint32_t pid);

// Tightens the per-user folder to 0700 and the named files in it to 0600
// when they allow more (symbolic links are left alone). Returns one text per
// change, "<name> 0755 -> 0700".
std::vector<std::string> tighten_modes(const std::filesystem::path& dir, const std::vector<std::string>& files);

}  // namespace quill::platform
