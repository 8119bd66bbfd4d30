/*
 * Converts user_terms.toml between its text and UserTermsFile, and guards both the file and the
 * sets held in memory. Reading goes from parse_toml_text through the read_toml functions, which
 * reject a document at the first bad value instead of keeping part of it. The loaders on top
 * differ in how they treat a damaged file: one yields an empty set for readers, the other an error
 * for code that may write. Changes take the opposite path: modify_user_terms reads, calls back for
 * the new text and replaces the file under a single mutex. The set in memory does not follow a
 * write until reload_user_terms is called.
 */
#include "terms.h"

#include <toml++/toml.h>

#include "terms_toml.h"

#include <limits>
#include <system_error>

#include "config.h"
#include "platform/files.h"
#include "logging.h"
#include "unicode.h"

namespace quill {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "quill_talk::polish";

// A null node gives the same error as a wrong type, so callers can pass the result of a lookup
// directly. The type check ensures that value() holds something to dereference, and the view into
// the document is copied because the document may go away first.
Result<std::string> string_at(const toml::node* n, std::string_view what) {
  if (!n || !n->is_string()) return fail(fmt::format("invalid type: expected a string for {}", what));
  return std::string(*n->value<std::string_view>());
}

}  // namespace

// TOML integers are signed, so negatives are refused before the cast: -1 would otherwise become
// 18446744073709551615. A float such as 3.0 is refused too.
std::optional<uint64_t> read_toml_count(const toml::node& n) {
  auto* v = n.as_integer();
  if (!v || v->get() < 0) return std::nullopt;
  return static_cast<uint64_t>(v->get());
}

// One element that is not a string fails the whole list. Order, duplicates and empty strings are
// kept as they stand.
Result<std::vector<std::string>> read_toml_terms(const toml::node& n) {
  auto* a = n.as_array();
  if (!a) return fail("invalid type: expected a sequence for terms");
  std::vector<std::string> out;
  for (auto& e : *a) {
    auto v = string_at(&e, "a term");
    if (!v) return fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Accepts a table with named fields or an array with the values by position. In a table, unknown
// keys are ignored and an absent note stays empty, but a note of another type is an error.
Result<UserHint> read_toml_hint(const toml::node& n) {
  UserHint h;
  if (auto* t = n.as_table()) {
    // Checked ahead of string_at so that an absent field is reported as missing and not as a wrong
    // type.
    if (!t->contains("raw")) return fail("missing field `raw` in a hint");
    if (!t->contains("correct")) return fail("missing field `correct` in a hint");
    auto raw = string_at(t->get("raw"), "raw");
    if (!raw) return fail(raw.error());
    auto correct = string_at(t->get("correct"), "correct");
    if (!correct) return fail(correct.error());
    h.raw = std::move(*raw);
    h.correct = std::move(*correct);
    if (auto* note = t->get("note")) {
      auto v = string_at(note, "note");
      if (!v) return fail(v.error());
      h.note = std::move(*v);
    }
    return h;
  }
  if (auto* a = n.as_array()) {
    // Values beyond the note are ignored.
    if (a->size() < 2) return fail("invalid length: expected a hint of 2 or 3 strings");
    // Position decides the field: ["teh", "the"] gives raw "teh" and correct "the" with an empty
    // note. The bound of 3 keeps the index inside this array, and a fourth element is not even
    // checked for its type.
    std::string* fields[] = {&h.raw, &h.correct, &h.note};
    for (size_t i = 0; i < a->size() && i < 3; ++i) {
      auto v = string_at(a->get(i), "a hint");
      if (!v) return fail(v.error());
      *fields[i] = std::move(*v);
    }
    return h;
  }
  return fail("invalid type: expected a hint table");
}

Result<std::vector<UserHint>> read_toml_hints(const toml::node& n) {
  auto* a = n.as_array();
  if (!a) return fail("invalid type: expected a sequence for hints");
  std::vector<UserHint> out;
  for (auto& e : *a) {
    auto h = read_toml_hint(e);
    if (!h) return fail(h.error());
    out.push_back(std::move(*h));
  }
  return out;
}

namespace {

// Takes a table, or an array in the order count, time of analysis, time of synchronisation. Unlike
// a hint, an array with surplus values is an error.
Result<UserTermsMeta> read_meta(const toml::node& n) {
  const toml::node* count = nullptr;
  const toml::node* at = nullptr;
  const toml::node* synced = nullptr;
  if (auto* t = n.as_table()) {
    count = t->get("last_analyzed_count");
    at = t->get("last_analyzed_at");
    synced = t->get("cloud_synced_at");
  } else if (auto* a = n.as_array()) {
    if (a->size() > 3) return fail("invalid length: expected meta of at most 3 values");
    // get() returns null past the end, so a short array leaves the later fields absent: [12] sets
    // just the count.
    count = a->get(0);
    at = a->get(1);
    synced = a->get(2);
  } else {
    return fail("invalid type: expected a meta table");
  }
  UserTermsMeta m;
  if (count) {
    auto v = read_toml_count(*count);
    if (!v) return fail("invalid value: expected a non-negative integer for last_analyzed_count");
    m.last_analyzed_count = *v;
  }
  if (at) {
    auto v = string_at(at, "last_analyzed_at");
    if (!v) return fail(v.error());
    m.last_analyzed_at = std::move(*v);
  }
  // Any signed integer is accepted here, whereas the count above must not be negative.
  if (synced) {
    auto* v = synced->as_integer();
    if (!v) return fail("invalid type: expected an integer for cloud_synced_at");
    m.cloud_synced_at = v->get();
  }
  return m;
}

// `value` must already be valid TOML: strings go through toml_string first, numbers are passed
// bare.
std::string toml_line(std::string_view key, std::string_view value) { return fmt::format("{} = {}\n", key, value); }

}  // namespace

// Turns the parser's exception into an error result, so callers need no try block for malformed
// text.
Result<toml::table> parse_toml_text(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) return fail("the text is not valid UTF-8");
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(fmt::format("TOML parse error at line {}, column {}: {}", e.source().begin.line,
                            e.source().begin.column, e.description()));
  }
}

// A key that is absent leaves the caller's vector untouched. `terms` is assigned before `hints` is
// read, so after an error the outputs may be half updated; parse_user_terms_file drops them in
// that case.
Status read_toml_lists(const toml::table& doc, std::vector<std::string>& terms, std::vector<UserHint>& hints) {
  if (auto* t = doc.get("terms")) {
    auto v = read_toml_terms(*t);
    if (!v) return fail(v.error());
    terms = std::move(*v);
  }
  if (auto* h = doc.get("hints")) {
    auto v = read_toml_hints(*h);
    if (!v) return fail(v.error());
    hints = std::move(*v);
  }
  return {};
}

Result<UserTermsFile> parse_user_terms_file(std::string_view text) {
  auto doc = parse_toml_text(text);
  if (!doc) return fail(doc.error());
  UserTermsFile out;
  if (auto r = read_toml_lists(*doc, out.terms, out.hints); !r) return fail(r.error());
  if (auto* m = doc->get("meta")) {
    auto v = read_meta(*m);
    if (!v) return fail(v.error());
    out.meta = std::move(*v);
  }
  return out;
}

// The order of the sections matters: in TOML a plain key belongs to the table header above it, so
// `terms` and an empty `hints` must come before the first [[hints]] or [meta].
Result<std::string> serialize_user_terms(const UserTermsFile& file) {
  std::string out;
  if (file.terms.empty()) {
    out += "terms = []\n";
  } else if (file.terms.size() == 1) {
    out += fmt::format("terms = [{}]\n", toml_string(file.terms[0]));
  } else {
    out += "terms = [\n";
    for (auto& t : file.terms) out += fmt::format("    {},\n", toml_string(t));
    out += "]\n";
  }
  // Written for an empty list alone, since TOML does not allow [[hints]] to extend an array
  // already defined as a value.
  if (file.hints.empty()) out += "hints = []\n";
  for (auto& h : file.hints) {
    out += "\n[[hints]]\n";
    out += toml_line("raw", toml_string(h.raw));
    out += toml_line("correct", toml_string(h.correct));
    out += toml_line("note", toml_string(h.note));
  }
  // A meta with no fields set still writes its header and so reads back as present but empty.
  if (file.meta) {
    const auto& m = *file.meta;
    out += "\n[meta]\n";
    if (m.last_analyzed_count) {
      // The largest value TOML can hold here is 9223372036854775807. Failing returns no text at
      // all, so modify_user_terms stops before it touches the file.
      if (*m.last_analyzed_count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return fail(Error("last_analyzed_count is out of range for TOML").context("serialize user_terms"));
      out += toml_line("last_analyzed_count", std::to_string(*m.last_analyzed_count));
    }
    if (m.last_analyzed_at) out += toml_line("last_analyzed_at", toml_string(*m.last_analyzed_at));
    if (m.cloud_synced_at) out += toml_line("cloud_synced_at", std::to_string(*m.cloud_synced_at));
  }
  return out;
}

std::optional<fs::path> user_terms_path() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "user_terms.toml";
}

Result<std::optional<UserTermsFile>> read_user_terms_file(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  // Absence is the one case reported as "no file". Other trouble, such as a denied access, goes on
  // to read_text and comes back as an error, which keeps callers from taking an existing file for
  // an absent one.
  if (st.type() == fs::file_type::not_found) return std::optional<UserTermsFile>();
  auto text = read_text(path, platform::kTermFileCap);
  if (!text) return fail(text.error());
  auto parsed = parse_user_terms_file(*text);
  if (!parsed) return fail(parsed.error());
  return std::optional<UserTermsFile>(std::move(*parsed));
}

namespace {
void log_loaded(const UserTermsFile& file, const fs::path& path) {
  QUILL_LOG_INFO(kTarget, "user_terms loaded: {} terms, {} hints from {}", file.terms.size(), file.hints.size(),
                 unicode::path_text(path));
}
}  // namespace

// The result must not be written back to the file: an empty set may stand for a file that could
// not be read.
UserTermsFile load_user_terms(const std::optional<fs::path>& path) {
  if (!path) return {};
  auto text = read_text(*path, platform::kTermFileCap);
  if (!text) return {};
  auto parsed = parse_user_terms_file(*text);
  if (!parsed) {
    QUILL_LOG_WARN(kTarget, "user_terms parse failed: {}; using empty", parsed.error());
    return {};
  }
  log_loaded(*parsed, *path);
  return std::move(*parsed);
}

Result<UserTermsFile> load_user_terms_checked(const std::optional<fs::path>& path) {
  if (!path) return UserTermsFile{};
  auto file = read_user_terms_file(*path);
  if (!file) return fail(std::move(file.error()).context("read user_terms"));
  // Tests the inner optional: the read succeeded but there was no file.
  if (!*file) return UserTermsFile{};
  log_loaded(**file, *path);
  return std::move(**file);
}

// The first-use fill comes before the change; if it came later, it would overwrite what `f`
// stored. `f` runs with the lock held and must not use the same store again, as the lock is not
// recursive.
void TermStore::write(const std::function<void(UserTermsFile&)>& f) {
  ensure();
  std::unique_lock lk(mu_);
  if (poisoned_) return;
  try {
    f(value_);
  } catch (...) {
    // `f` may have left the set half changed, so it is marked while the lock is still held and no
    // reader can see it in between.
    poisoned_ = true;
    throw;
  }
}

// The user's set calls `path_` on its first use, not during construction. The global set starts
// empty and stays so until something writes to it.
TermState::TermState(PathFn path)
    : path_(std::move(path)),
      user_([this] { return load_user_terms(path_()); }, "user_terms RwLock poisoned"),
      global_([] { return UserTermsFile{}; }, "global_terms RwLock poisoned") {}

// On a set not used before, the fill on first use loads the file as well, and the content read
// here then replaces it.
void reload_user_terms(TermState& state) {
  auto fresh = load_user_terms(state.path());
  state.user().replace(std::move(fresh));
}

// The mutex is held from the read to the replacement, so `change` sees exactly what its text will
// replace and no other writer using this state can slip in between. `change` must not call
// modify_user_terms or save_user_terms on the same state: the mutex is not recursive.
Status modify_user_terms(TermState& state, const UserTermsChange& change) {
  auto path = state.path();
  if (!path) return fail("user_terms_path None");
  std::lock_guard lk(state.writers());
  auto current = read_user_terms_file(*path);
  if (!current) return fail(std::move(current.error()).context("read user_terms"));
  auto text = change(*current);
  if (!text) return fail(std::move(text.error()));
  // Returns success before the folder is created or the file touched, so its modification time
  // stays as it was.
  if (!*text) return {};
  auto dir = path->parent_path();
  if (dir.empty()) return fail("user_terms path has no parent");
  if (auto made = platform::create_private_dir(dir); !made)
    return fail(std::move(made.error()).context("create user_terms dir"));
  // The error tells which stage failed, and its `renaming` flag picks the message.
  auto r = platform::replace_file(*path, **text);
  if (!r) {
    return fail(std::move(r.error().error)
                    .context(r.error().renaming ? "rename user_terms.tmp → toml" : "write user_terms.tmp"));
  }
  return {};
}

// Ignores the current content, [meta] included, so `file` must carry any bookkeeping that is to
// survive. The current file is still read first, and a damaged one makes the save fail.
Status save_user_terms(TermState& state, const UserTermsFile& file) {
  return modify_user_terms(state, [&](const std::optional<UserTermsFile>&) -> Result<std::optional<std::string>> {
    auto text = serialize_user_terms(file);
    if (!text) return fail(text.error());
    return std::optional<std::string>(std::move(*text));
  });
}

}  // namespace quill
