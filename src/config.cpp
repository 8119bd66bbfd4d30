/*
 * Turns the settings record into TOML text and back, and keeps it in one file under the per-user
 * folder. Loading and updating both find the path first, which creates the folder, then hold one
 * mutex while they read, parse and, where needed, write. Parsing starts from a record of defaults
 * and overwrites the fields whose keys are present, so an older file with fewer keys still loads.
 * Errors travel back as results, and nothing is written unless every step before the write
 * succeeded.
 */
#include "config.h"

#include <mutex>
#include <system_error>
#include <toml++/toml.h>

#include "platform/files.h"
#include "platform/known_folders.h"
#include "unicode.h"

namespace quill {
namespace fs = std::filesystem;

namespace {

// Held across the whole file sequence in `load_config` and `update_config`. It is not recursive,
// so code running under it must not call either of them.
std::mutex& config_mutex() {
  static std::mutex m;
  return m;
}


const char* toml_type_name(toml::node_type t) {
  switch (t) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "none";
  }
}

// For `auto_enter = "yes"` the text is "invalid type: string, expected a boolean for key
// `auto_enter`".
Error type_error(std::string_view key, const toml::node& n, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {} for key `{}`", toml_type_name(n.type()), expected, key));
}

// Accepts TOML strings only: the `is_string` test keeps the match strict whatever conversions
// `value` may offer.
Result<std::string> get_string(const toml::node& n, std::string_view key) {
  if (auto v = n.value<std::string>(); v && n.is_string()) return *v;
  return fail(type_error(key, n, "a string"));
}

Result<bool> get_bool(const toml::node& n, std::string_view key) {
  if (n.is_boolean()) return *n.value<bool>();
  return fail(type_error(key, n, "a boolean"));
}

// The position of a key here is its case number in `apply_field`; reorder or extend both together.
constexpr std::string_view kKeys[] = {"polish_model",         "sherpa_model_dir", "asr_engine",
                                      "auto_enter",           "ptt_key",          "autostart_default_applied",
                                      "autostart_args_migrated"};

// `index` must be a valid position in `kKeys`, since the last key is handled by `default`. On a
// type mismatch the field keeps its earlier value and the error is returned.
Status apply_field(AppConfig& cfg, size_t index, const toml::node& n) {
  std::string_view key = kKeys[index];
  auto set_str = [&](std::string& dst) -> Status {
    auto v = get_string(n, key);
    if (!v) return fail(v.error());
    dst = *v;
    return {};
  };
  auto set_bool = [&](bool& dst) -> Status {
    auto v = get_bool(n, key);
    if (!v) return fail(v.error());
    dst = *v;
    return {};
  };
  switch (index) {
    case 0: return set_str(cfg.polish_model);
    case 1: {
      std::string p;
      if (auto s = set_str(p); !s) return s;
      cfg.sherpa_model_dir = unicode::path_from_text(p);
      return {};
    }
    case 2: return set_str(cfg.asr_engine);
    case 3: return set_bool(cfg.auto_enter);
    case 4: return set_str(cfg.ptt_key);
    case 5: return set_bool(cfg.autostart_default_applied);
    default: return set_bool(cfg.autostart_args_migrated);
  }
}

// The model folder depends on the environment, so it has no initialiser in the struct and must be
// filled in here.
AppConfig missing_key_defaults() {
  AppConfig cfg;
  cfg.sherpa_model_dir = default_model_dir();
  return cfg;
}

}  // namespace

Result<std::string> read_text(const fs::path& path, size_t max_bytes) {
  auto text = platform::read_regular_file(path, max_bytes);
  if (!text) return text;
  if (!unicode::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return text;
}

std::optional<fs::path> app_data_dir() {
  auto base = platform::local_app_data();
  if (!base) return std::nullopt;
  return *base / "quill-talk";
}

Result<fs::path> config_path() {
  auto dir = app_data_dir();
  if (!dir) return fail("LOCALAPPDATA not found");
  if (auto made = platform::create_private_dir(*dir); !made)
    return fail(std::move(made.error()).context("create config dir"));
  return *dir / "config.toml";
}

// Without a per-user folder the result is relative, so it depends on the process's working
// directory.
fs::path default_model_dir() {
  if (auto dir = app_data_dir()) return *dir / "models" / "paraformer-online-bilingual";
  return fs::path("./models/paraformer-online-bilingual");
}

std::optional<fs::path> history_path() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "history.jsonl";
}

Result<AppConfig> parse_app_config(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    return fail(fmt::format("TOML parse error at line {}, column {}: {}", src.begin.line, src.begin.column,
                            e.description()));
  }
  AppConfig cfg = missing_key_defaults();
  // Keys not in `kKeys` are skipped without an error, and `update_config` does not write them
  // back. One known key of the wrong type fails the whole parse.
  for (auto&& [k, node] : root) {
    for (size_t i = 0; i < std::size(kKeys); ++i) {
      if (k.str() != kKeys[i]) continue;
      if (auto s = apply_field(cfg, i, node); !s) return fail(s.error());
    }
  }
  return cfg;
}

std::string toml_string(std::string_view text) {
  bool has_backslash = text.find('\\') != std::string_view::npos;
  bool has_lf = text.find('\n') != std::string_view::npos;
  bool other_control = false;
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) other_control = true;
  // A literal string has no escapes, so control characters other than tab and line feed rule it
  // out, as does `'''`, which would close it early. A final quote would run into the closing
  // delimiter. For example, `C:\a` becomes `'C:\a'`, `it's C:\a` becomes `'''it's C:\a'''`, and
  // `RAlt`, having no backslash, becomes `"RAlt"`.
  bool literal_ok = has_backslash && !other_control && text.find("'''") == std::string_view::npos &&
                    (text.empty() || text.back() != '\'');
  if (literal_ok) {
    // TOML drops a line feed directly after the opening delimiter, so the added one keeps a line
    // feed that begins the text itself from being lost.
    if (has_lf) return fmt::format("'''\n{}'''", text);
    if (text.find('\'') == std::string_view::npos) return fmt::format("'{}'", text);
    // A single-line literal cannot hold a quote; the multi-line form can.
    return fmt::format("'''{}'''", text);
  }
  std::string out = has_lf ? "\"\"\"\n" : "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += has_lf ? "\n" : "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04X}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += has_lf ? "\"\"\"" : "\"";
  return out;
}

// Text is checked before anything is written, because `read_text` refuses invalid UTF-8 and such a
// file could not be loaded again.
Result<std::string> serialize_app_config(const AppConfig& cfg) {
  std::string dir = unicode::path_text(cfg.sherpa_model_dir);
  if (!unicode::is_valid_utf8(dir)) return fail("path contains invalid UTF-8 characters");
  for (const std::string* s : {&cfg.polish_model, &cfg.asr_engine, &cfg.ptt_key})
    if (!unicode::is_valid_utf8(*s)) return fail("text contains invalid UTF-8 characters");
  auto b = [](bool v) { return v ? "true" : "false"; };
  return fmt::format(
      "polish_model = {}\nsherpa_model_dir = {}\nasr_engine = {}\nauto_enter = {}\nptt_key = {}\n"
      "autostart_default_applied = {}\nautostart_args_migrated = {}\n",
      toml_string(cfg.polish_model), toml_string(dir), toml_string(cfg.asr_engine), b(cfg.auto_enter),
      toml_string(cfg.ptt_key), b(cfg.autostart_default_applied), b(cfg.autostart_args_migrated));
}

Status write_file_atomic(const fs::path& path, std::string_view text) {
  auto r = platform::replace_file(path, text);
  if (!r) return fail(std::move(r.error().error));
  return {};
}

Result<AppConfig> load_config() {
  auto path = config_path();
  if (!path) return fail(path.error());
  std::lock_guard lk(config_mutex());
  auto info = platform::file_info(*path);
  if (!info) return fail(std::move(info.error()).context("read config"));
  // The lookup worked but found no file. A failed lookup has already returned above, so defaults
  // are not written over a file that merely could not be examined.
  if (!*info) {
    AppConfig cfg = missing_key_defaults();
    // Only a newly created file starts with this flag set; an existing file that lacks the key
    // reads as false.
    cfg.autostart_args_migrated = true;
    auto text = serialize_app_config(cfg);
    if (!text) return fail(text.error());
    if (auto w = write_file_atomic(*path, *text); !w) return fail(w.error());
    return cfg;
  }
  auto text = read_text(*path);
  if (!text) return fail(std::move(text.error()).context("read config"));
  auto cfg = parse_app_config(*text);
  if (!cfg) return fail(std::move(cfg.error()).context("parse config"));
  return cfg;
}

Status update_config(const std::function<void(AppConfig&)>& change) {
  auto path = config_path();
  if (!path) return fail(path.error());
  std::lock_guard lk(config_mutex());
  auto text = read_text(*path);
  if (!text) return fail(text.error());
  auto cfg = parse_app_config(*text);
  if (!cfg) return fail(cfg.error());
  // Runs with the mutex held, so `change` must not load or update the settings itself. If it
  // throws, the lock is released and the file stays as it was.
  change(*cfg);
  auto out = serialize_app_config(*cfg);
  if (!out) return fail(out.error());
  return write_file_atomic(*path, *out);
}

}  // namespace quill
