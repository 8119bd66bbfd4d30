// The learning side: its view of user_terms.toml, the history count the
// release pipeline's trigger uses, the flag that keeps learning runs from
// overlapping, and the learning run. Log target: quill_talk::learn.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "runtime.h"
#include "terms.h"

namespace quill {

// A misrecognition hint: the learning side reads and writes the same record
// as the term file.
using Hint = UserHint;

struct Meta {
  uint64_t last_analyzed_count = 0;
  bool operator==(const Meta&) const = default;
};

// The learn-side view of user_terms.toml.
struct UserTerms {
  Meta meta;
  std::vector<std::string> terms;
  std::vector<Hint> hints;
  bool operator==(const UserTerms&) const = default;
};

// A new run starts once this many records were added since the last one.
inline constexpr uint64_t kLearnThreshold = 50;

// Reads UserTerms from TOML text.
Result<UserTerms> parse_user_terms(std::string_view text);
// The file read whole as UserTerms; a missing path, a read or parse failure
// gives the empty record (count 0).
UserTerms load_learn_terms(const std::optional<std::filesystem::path>& path);

// A term file that exists but cannot be read or parsed: no learning run may
// replace it, so none is started for it until it changes. Its size and
// change time tell a changed file from the same one.
struct DamagedTermFile {
  uint64_t size = 0;
  int64_t mtime_ms = 0;
  bool operator==(const DamagedTermFile&) const = default;
};

// The trigger's reading of user_terms.toml: the learn-side view (empty for a
// missing path or file), or for a damaged file why and which file it was.
struct LearnTermsCheck {
  UserTerms terms;
  std::optional<Error> damage;    // "read user_terms" and the reason below it
  DamagedTermFile damaged_file;   // with `damage`
};
LearnTermsCheck check_learn_terms(const std::optional<std::filesystem::path>& path);

// The damaged term file the learning trigger last reported, so that each
// damaged file is reported once.
class DamagedTermFileNote {
 public:
  // True when `file` is not the one noted; it is the one noted from now on.
  bool note(const DamagedTermFile& file);
  // The term file is sound (or missing) again.
  void clear();

 private:
  std::mutex mu_;
  std::optional<DamagedTermFile> noted_;
};

// Lines of the file that hold a character other than white space; 0 when
// the path is missing or the file cannot be read.
uint64_t count_history_records(const std::optional<std::filesystem::path>& path);

// One dictation as the learning side reads it from history.jsonl.
struct LearnRecord {
  std::string raw;
  std::string polished;
  std::string engine;  // empty when absent
  bool operator==(const LearnRecord&) const = default;
};

// One line of history.jsonl: an object with `raw`, `polished` and an optional
// `engine` (other keys ignored), or an array of two or three texts in that
// order. Errors name "struct Record".
Result<LearnRecord> parse_learn_record(std::string_view line);

// The records of the last `window` non-blank lines of the history text
// (lines that do not parse still take their place in the window), oldest first.
inline constexpr size_t kLearnHistoryWindow = 200;
std::vector<LearnRecord> learn_history_records(std::string_view text, size_t window = kLearnHistoryWindow);

// The end of the history is read in growing pieces until it holds the
// window; the window's lines may take at most this many bytes.
inline constexpr size_t kLearnHistoryReadCap = 16 << 20;
// The end of the history file holding its last `window` non-blank lines,
// starting at a line's start (the whole file when it holds fewer); nothing
// when the file is missing or cannot be read. Error: "the last {window}
// records of history.jsonl take more than {max_bytes} bytes".
Result<std::optional<std::string>> read_history_tail(const std::filesystem::path& path,
                                                     size_t window = kLearnHistoryWindow,
                                                     size_t max_bytes = kLearnHistoryReadCap);

// What the model found: new terms and new misrecognition hints.
struct LearnResult {
  std::vector<std::string> new_terms;
  std::vector<Hint> new_hints;
  bool operator==(const LearnResult&) const = default;
};
// The model's answer as LearnResult; errors name "struct LearnResult" or
// "struct Hint".
Result<LearnResult> parse_learn_result(std::string_view text);

// The fixed texts and the pieces of the analysis request.
extern const std::string_view LEARN_SYSTEM_PROMPT;
inline constexpr std::string_view kLearnModel = "qwen-plus";
std::string learn_user_message(const UserTerms& terms, const std::vector<LearnRecord>& records);
std::string learn_request_body(std::string_view user_message);
// The model's content with a surrounding code fence removed.
std::string clean_model_output(std::string_view content);
// The first `max_chars` characters of UTF-8 text (never cut inside one).
std::string_view first_chars(std::string_view text, size_t max_chars);

class AuthClient;
struct AppState;

// What the learning run works with. Empty `auth` / `terms` are those of
// `state` (its AUTH_CLIENT and term sets); the run clears `state`'s
// LEARN_RUNNING when it ends.
struct LearnContext {
  std::shared_ptr<AppState> state;
  std::function<std::shared_ptr<AuthClient>()> auth;
  TermState* terms = nullptr;
  std::function<std::optional<std::filesystem::path>()> history;
  // Total time-out of the analysis request.
  std::chrono::milliseconds timeout{60000};
  // Time-out of each request of the push that follows a run.
  std::chrono::milliseconds push_timeout{5000};
};

// Asks the service's model for new terms and hints in `records`. Errors:
// "learn: 未登录，跳过分析" (nothing sent), "building the learning HTTP client
// failed", "learn: polish proxy post", "learn: polish http {status}
// body={body}", "learn: polish decode", "empty choices", "LLM output is not
// valid JSON".
Task<Result<LearnResult>> request_learn_analysis(UserTerms terms, std::vector<LearnRecord> records,
                                                 LearnContext ctx = {});

// `current` with the answer's new terms and hints appended: blank ones and
// those already present (terms ignoring ASCII case, hints by raw and correct)
// are skipped.
UserTerms merge_learn_result(UserTerms current, const LearnResult& found);

// A TOML basic string holding `text`.
std::string toml_quoted(std::string_view text);
// The term file text a learning run writes.
std::string learn_file_text(const UserTerms& merged, uint64_t count, std::string_view analyzed_at);
// RFC 3339 text of `t` in local time with its UTC offset; the fraction only
// when not zero, in 3, 6 or 9 digits.
std::string rfc3339_local(std::chrono::system_clock::time_point t);
// Copies `file` to "<name>.bak-%Y%m%d-%H%M" (local time `now`) beside it and
// keeps only the newest five such copies. Every failure is ignored.
inline constexpr size_t kLearnBackupsKept = 5;
void backup_user_terms(const std::filesystem::path& file, std::chrono::system_clock::time_point now);

// The run itself; an error leaves the term file unchanged.
Task<Status> learn_from_history(UserTerms terms, uint64_t count, LearnContext ctx = {});
// The detached task body: the run, its outcome line, then `ctx.state`'s LEARN_RUNNING := false.
Task<void> run_learn_task(UserTerms terms, uint64_t count, LearnContext ctx = {});

}  // namespace quill
