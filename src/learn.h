// The learning side: its view of user_terms.toml, the history count the
// release pipeline's trigger uses, the flag that keeps learning runs from
// overlapping, and the learning run. Log target: quill_talk::learn.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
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

// True while a learning run exists.
inline std::atomic<bool> LEARN_RUNNING{false};

// A new run starts once this many records were added since the last one.
inline constexpr uint64_t kLearnThreshold = 50;

// Reads UserTerms from TOML text.
Result<UserTerms> parse_user_terms(std::string_view text);
// The file read whole as UserTerms; a missing path, a read or parse failure
// gives the empty record (count 0).
UserTerms load_learn_terms(const std::optional<std::filesystem::path>& path);

// Lines of the file that hold a character other than white space; 0 when
// the path is missing or the file cannot be read.
uint64_t count_history_records(const std::optional<std::filesystem::path>& path);

// The run itself; an error leaves the term file unchanged.
Task<Status> learn_from_history(UserTerms terms, uint64_t count);
// The detached task body: the run, its outcome line, then LEARN_RUNNING := false.
Task<void> run_learn_task(UserTerms terms, uint64_t count);

}  // namespace quill
