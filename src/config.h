// The settings record and its file config.toml in the per-user folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error.h"
#include "platform/files.h"

namespace quill {

struct AppConfig {
  std::string polish_model = "qwen-flash";
  std::filesystem::path sherpa_model_dir;
  std::string asr_engine = "volcano";
  bool auto_enter = false;
  std::string ptt_key = "RAlt";
  bool autostart_default_applied = false;
  bool autostart_args_migrated = false;

  bool operator==(const AppConfig&) const = default;
};

// The per-user folder `quill-talk` (not created), or nothing.
std::optional<std::filesystem::path> app_data_dir();
// Creates the per-user folder (mode 0700) and returns the path of config.toml.
Result<std::filesystem::path> config_path();
std::filesystem::path default_model_dir();
std::optional<std::filesystem::path> history_path();
inline std::optional<std::filesystem::path> stats_history_path() { return history_path(); }

// Reads config.toml, writing it with defaults when it does not exist.
Result<AppConfig> load_config();
Result<AppConfig> parse_app_config(std::string_view text);
Result<std::string> serialize_app_config(const AppConfig& cfg);

// The read-modify-write sequence every setter uses: read the file (a missing
// file is an error), parse, apply `change`, serialise, replace the file
// atomically. One process-wide mutex serialises all of them.
Status update_config(const std::function<void(AppConfig&)>& change);

// Writes `text` to `path` through the fixed temporary file "<path>.tmp" in
// the same folder, fsync and rename (`platform::replace_file`: a symbolic link
// is written through); the file gets mode 0600.
Status write_file_atomic(const std::filesystem::path& path, std::string_view text);

// The whole file as UTF-8 text (invalid UTF-8 is an error): a regular file of
// at most `max_bytes`, opened without blocking (`platform::read_regular_file`).
Result<std::string> read_text(const std::filesystem::path& path, size_t max_bytes = platform::kSettingsFileCap);

// A TOML string for `text` as the settings writer chooses it (literal when it
// holds a backslash and may be literal, basic otherwise; multi-line when it
// holds a line feed).
std::string toml_string(std::string_view text);

}  // namespace quill
