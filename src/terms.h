// The user's term file user_terms.toml and the two term sets the polisher
// reads: the user's own (the file as last loaded) and the service's global
// one. Log target: quill_talk::polish.
//
// Writing the file (for the synchronisation and the learning run):
//   - every writer goes through `modify_user_terms` (or `save_user_terms`,
//     which is built on it), so writes are serialised by one process-wide
//     mutex and replace the file whole through `user_terms.toml.tmp`;
//   - a file that exists but cannot be read or parsed is never replaced:
//     `modify_user_terms` fails with "read user_terms" and leaves it alone;
//   - after a write, `reload_user_terms` makes the polisher see it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quill {

struct UserHint {
  std::string raw;
  std::string correct;
  std::string note;  // empty when absent
  bool operator==(const UserHint&) const = default;
};

// Bookkeeping of the learning run and of the synchronisation; every field
// may be absent (absent is not zero).
struct UserTermsMeta {
  std::optional<uint64_t> last_analyzed_count;
  std::optional<std::string> last_analyzed_at;
  std::optional<int64_t> cloud_synced_at;
  bool operator==(const UserTermsMeta&) const = default;
};

struct UserTermsFile {
  std::vector<std::string> terms;
  std::vector<UserHint> hints;
  std::optional<UserTermsMeta> meta;
  bool operator==(const UserTermsFile&) const = default;
};

// Reads a user_terms.toml document. Rejects text that is not UTF-8 or not
// TOML, a hint without `raw` or `correct`, and a known key of another type.
Result<UserTermsFile> parse_user_terms_file(std::string_view text);

// The file's text in the layout every save writes (no comments, each line
// ended by a line feed). Fails with "serialize user_terms" for a
// `last_analyzed_count` that TOML cannot hold.
Result<std::string> serialize_user_terms(const UserTermsFile& file);

// `user_terms.toml` in the per-user folder, or nothing.
std::optional<std::filesystem::path> user_terms_path();

// The file as it is on disk: nothing when there is no file; an error when it
// exists but cannot be read or parsed.
Result<std::optional<UserTermsFile>> read_user_terms_file(const std::filesystem::path& path);

// The file's content for the polisher: the empty set for a missing path or
// file, an unreadable file or text that is not UTF-8 (silently), and for a
// document that does not parse (WARN "user_terms parse failed: ..."); INFO
// "user_terms loaded: ..." on success.
UserTermsFile load_user_terms(const std::optional<std::filesystem::path>& path);

// The file's content for the synchronisation: the empty set for a missing
// path or file; the error "read user_terms" (with the reason below it) for a
// file that exists but cannot be read or parsed, which must then be neither
// uploaded nor replaced. INFO "user_terms loaded: ..." on success.
Result<UserTermsFile> load_user_terms_checked(const std::optional<std::filesystem::path>& path);

// A reader-writer locked term set. A writer that throws while it holds the
// lock poisons it: reads then fail with the set's name, writes are dropped.
class TermStore {
 public:
  // `init` fills the set on its first use (read or write), exactly once.
  TermStore(std::function<UserTermsFile()> init, std::string poisoned_text)
      : init_(std::move(init)), poisoned_text_(std::move(poisoned_text)) {}

  // Copies out of the set under the read lock.
  template <class F>
  auto read(F&& f) -> Result<decltype(f(std::declval<const UserTermsFile&>()))> {
    ensure();
    std::shared_lock lk(mu_);
    if (poisoned_) return fail(poisoned_text_);
    return f(value_);
  }
  // Changes the set under the write lock; an exception from `f` poisons the
  // set and is passed on. Does nothing on a poisoned set.
  void write(const std::function<void(UserTermsFile&)>& f);
  void replace(UserTermsFile v) {
    write([&](UserTermsFile& cur) { cur = std::move(v); });
  }

  // The lock itself, for a reader that must hold two sets at once.
  std::shared_mutex& mutex() {
    ensure();
    return mu_;
  }
  // Under the lock only.
  Result<const UserTermsFile*> locked_value() const {
    if (poisoned_) return fail(poisoned_text_);
    return &value_;
  }

 private:
  void ensure() {
    std::call_once(once_, [this] { value_ = init_(); });
  }
  std::function<UserTermsFile()> init_;
  std::string poisoned_text_;
  std::once_flag once_;
  std::shared_mutex mu_;
  bool poisoned_ = false;
  UserTermsFile value_;
};

// The term sets USER_TERMS (user()) and GLOBAL_TERMS (global()) and the file
// behind the user's one; the program's own are AppState::terms.
class TermState {
 public:
  using PathFn = std::function<std::optional<std::filesystem::path>()>;
  explicit TermState(PathFn path);

  std::optional<std::filesystem::path> path() const { return path_(); }
  TermStore& user() { return user_; }
  TermStore& global() { return global_; }
  std::mutex& writers() { return writers_; }

 private:
  PathFn path_;
  TermStore user_;
  TermStore global_;
  std::mutex writers_;
};

// Runs `f(user, global)` holding the read locks of both sets, the user's
// first; fails with the name of a poisoned set.
template <class F>
auto read_term_sets(TermState& state, F&& f)
    -> Result<decltype(f(std::declval<const UserTermsFile&>(), std::declval<const UserTermsFile&>()))> {
  std::shared_lock user_lock(state.user().mutex());
  auto user = state.user().locked_value();
  if (!user) return fail(user.error());
  std::shared_lock global_lock(state.global().mutex());
  auto global = state.global().locked_value();
  if (!global) return fail(global.error());
  return f(**user, **global);
}

// Replaces the user's set with the file's current content (the file is read
// before the lock is taken).
void reload_user_terms(TermState& state);

// Rewrites the file under the writers' mutex: `change` gets the current
// content (nothing when there is no file) and returns the text to write, or
// nothing to leave the file as it is. Errors, outermost text first:
// "user_terms_path None", "read user_terms" (the file exists but cannot be
// read or parsed; `change` is not called), "user_terms path has no parent",
// "create user_terms dir", "write user_terms.tmp", "rename user_terms.tmp →
// toml", or the error `change` returned.
using UserTermsChange =
    std::function<Result<std::optional<std::string>>(const std::optional<UserTermsFile>& current)>;
Status modify_user_terms(TermState& state, const UserTermsChange& change);

// Replaces the file with `file` (same errors, plus "serialize user_terms").
Status save_user_terms(TermState& state, const UserTermsFile& file);

}  // namespace quill
