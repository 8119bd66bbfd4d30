/*
 * Builds dictation records, turns them into JSON lines and back, and appends them to a file. A
 * record travels from make_record through serialize into append_to, which returns the first
 * failing step as an error; the append overloads end that path by logging the error, so their
 * callers learn nothing of it. parse goes the other way and shares the time check rfc3339_millis
 * with the statistics reader.
 */
#include "stats.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "logging.h"
#include "config.h"
#include "platform/files.h"
#include "time_text.h"
#include "unicode.h"

namespace quill::stats {
namespace {

constexpr std::string_view kTarget = "quill_talk::stats";

}  // namespace

std::string local_rfc3339(std::chrono::system_clock::time_point when) {
  return format_local_rfc3339(when, ZeroOffset::Z);
}

Record make_record(std::string raw, std::string polished, uint64_t dur_ms, std::string engine) {
  Record r;
  r.ts = local_rfc3339(std::chrono::system_clock::now());
  // Must run before `polished` is moved from below, or the count would be taken from a string with
  // unspecified content.
  r.chars = unicode::count_scalars(polished);
  r.raw = std::move(raw);
  r.polished = std::move(polished);
  r.dur_ms = dur_ms;
  r.engine = std::move(engine);
  return r;
}

std::string serialize(const Record& r) {
  nlohmann::ordered_json j;
  j["ts"] = r.ts;
  j["raw"] = r.raw;
  j["polished"] = r.polished;
  j["chars"] = r.chars;
  j["dur_ms"] = r.dur_ms;
  j["engine"] = r.engine;
  // Indent -1 keeps the object on one line, and line feeds inside strings are escaped, so the one
  // added below is the only raw one. Invalid UTF-8 becomes U+FFFD instead of making dump throw.
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  return line;
}

std::optional<Record> parse(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  static constexpr const char* keys[] = {"ts", "raw", "polished", "chars", "dur_ms", "engine"};
  for (const char* k : keys)
    if (!j.contains(k)) return std::nullopt;
  // Types are settled before the get calls, which would throw on a mismatch. A count of 5 passes;
  // -5 and 5.0 do not.
  if (!j["ts"].is_string() || !j["raw"].is_string() || !j["polished"].is_string() || !j["engine"].is_string() ||
      !j["chars"].is_number_unsigned() || !j["dur_ms"].is_number_unsigned())
    return std::nullopt;
  Record r{j["ts"].get<std::string>(),    j["raw"].get<std::string>(),     j["polished"].get<std::string>(),
           j["chars"].get<uint64_t>(),    j["dur_ms"].get<uint64_t>(),     j["engine"].get<std::string>()};
  // The milliseconds are discarded; `ts` keeps its original text.
  if (!rfc3339_millis(r.ts)) return std::nullopt;
  return r;
}

Status append_to(const std::optional<std::filesystem::path>& path, const Record& r) {
  if (!path) return fail("LOCALAPPDATA unavailable");
  if (auto dir = platform::create_private_dir(path->parent_path()); !dir)
    return fail(std::move(dir.error()).context("create stats dir"));
  auto file = platform::AppendFile::open(*path);
  if (!file) return fail(std::move(file.error()).context("open history.jsonl"));
  // One write of the whole line; a write cut short is cut back off again.
  if (auto w = file->append(serialize(r)); !w) return fail(std::move(w.error()).context("write record"));
  return {};
}

void append(const Record& r) { append(stats_history_path(), r); }

void append(const std::optional<std::filesystem::path>& path, const Record& r) {
  if (auto s = append_to(path, r); !s) QUILL_LOG_WARN(kTarget, "stats::append failed: {}", s.error());
}

}  // namespace quill::stats
