#include "stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>

#include "logging.h"
#include "config.h"
#include "unicode.h"

namespace quill::stats {
namespace {

constexpr std::string_view kTarget = "quill_talk::stats";

}  // namespace

std::string local_rfc3339(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    if (frac % 1000000 == 0)
      out += fmt::format(".{:03}", frac / 1000000);
    else if (frac % 1000 == 0)
      out += fmt::format(".{:06}", frac / 1000);
    else
      out += fmt::format(".{:09}", frac);
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
  }
  return out;
}

Record make_record(std::string raw, std::string polished, uint64_t dur_ms, std::string engine) {
  Record r;
  r.ts = local_rfc3339(std::chrono::system_clock::now());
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
  if (!j["ts"].is_string() || !j["raw"].is_string() || !j["polished"].is_string() || !j["engine"].is_string() ||
      !j["chars"].is_number_unsigned() || !j["dur_ms"].is_number_unsigned())
    return std::nullopt;
  Record r{j["ts"].get<std::string>(),    j["raw"].get<std::string>(),     j["polished"].get<std::string>(),
           j["chars"].get<uint64_t>(),    j["dur_ms"].get<uint64_t>(),     j["engine"].get<std::string>()};
  if (!rfc3339_millis(r.ts)) return std::nullopt;
  return r;
}

Status append_to(const std::optional<std::filesystem::path>& path, const Record& r) {
  if (!path) return fail("LOCALAPPDATA unavailable");
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return fail(Error(ec.message()).context("create stats dir"));
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error(std::strerror(errno)).context("open history.jsonl"));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Error(std::strerror(err)).context("open history.jsonl"));
  }
  std::string line = serialize(r);
  // One write of the whole line. When it fails part-way (a full disk, a file
  // size limit) the file is cut back to its old length, so a partial record
  // never glues itself to the next one.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  int err = errno;
  Status result;
  if (n < 0)
    result = fail(Error(std::strerror(err)).context("write record"));
  else if (static_cast<size_t>(n) != line.size())
    result = fail(Error("short write").context("write record"));
  if (!result && n > 0 && ::ftruncate(fd, st.st_size) != 0)
    result = fail(Error(std::strerror(errno)).context("cut back a partial record"));
  ::close(fd);
  return result;
}

void append(const Record& r) { append(stats_history_path(), r); }

void append(const std::optional<std::filesystem::path>& path, const Record& r) {
  if (auto s = append_to(path, r); !s) QUILL_LOG_WARN(kTarget, "stats::append failed: {}", s.error());
}

}  // namespace quill::stats
