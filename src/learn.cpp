#include "learn.h"

#include <toml++/toml.h>

#include <fstream>
#include <sstream>

#include "config.h"
#include "logging.h"
#include "unicode.h"

namespace quill {

namespace {
constexpr std::string_view kTarget = "quill_talk::learn";

std::optional<std::string> read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

Result<std::string> text_of(const toml::node* n, const char* what) {
  if (!n || !n->is_string()) return fail(fmt::format("invalid type: expected a string for {}", what));
  return std::string(*n->value<std::string_view>());
}

Result<Hint> parse_hint(const toml::node& n) {
  Hint h;
  if (auto* t = n.as_table()) {
    auto raw = text_of(t->get("raw"), "raw");
    if (!raw) return fail(Error("missing field `raw`").context("struct Hint"));
    auto correct = text_of(t->get("correct"), "correct");
    if (!correct) return fail(Error("missing field `correct`").context("struct Hint"));
    h.raw = *raw;
    h.correct = *correct;
    if (auto* note = t->get("note")) {
      auto v = text_of(note, "note");
      if (!v) return fail(v.error().context("struct Hint"));
      h.note = *v;
    }
    return h;
  }
  if (auto* a = n.as_array()) {
    if (a->size() < 2) return fail("invalid length: expected struct Hint with 2 or 3 elements");
    std::string* fields[] = {&h.raw, &h.correct, &h.note};
    for (size_t i = 0; i < a->size() && i < 3; ++i) {
      auto v = text_of(a->get(i), "struct Hint");
      if (!v) return fail(v.error());
      *fields[i] = *v;
    }
    return h;
  }
  return fail("invalid type: expected struct Hint");
}

Result<Meta> parse_meta(const toml::node& n) {
  Meta m;
  const toml::node* count = nullptr;
  if (auto* t = n.as_table())
    count = t->get("last_analyzed_count");
  else if (auto* a = n.as_array())
    count = a->empty() ? nullptr : a->get(0);
  else
    return fail("invalid type: expected struct Meta");
  if (count) {
    auto v = count->value<int64_t>();
    if (!count->is_integer() || !v || *v < 0) return fail("invalid value: expected u64 for last_analyzed_count");
    m.last_analyzed_count = static_cast<uint64_t>(*v);
  }
  return m;
}

Result<std::vector<std::string>> parse_terms(const toml::node& n) {
  auto* a = n.as_array();
  if (!a) return fail("invalid type: expected a sequence of terms");
  std::vector<std::string> out;
  for (auto& e : *a) {
    auto v = text_of(&e, "a term");
    if (!v) return fail(v.error());
    out.push_back(*v);
  }
  return out;
}

Result<std::vector<Hint>> parse_hints(const toml::node& n) {
  auto* a = n.as_array();
  if (!a) return fail("invalid type: expected a sequence of hints");
  std::vector<Hint> out;
  for (auto& e : *a) {
    auto h = parse_hint(e);
    if (!h) return fail(h.error());
    out.push_back(*h);
  }
  return out;
}
}  // namespace

std::optional<std::filesystem::path> user_terms_path() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "user_terms.toml";
}

Result<UserTerms> parse_user_terms(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) return fail("user_terms.toml is not valid UTF-8");
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(std::string(e.description()));
  }
  UserTerms out;
  if (auto* m = doc.get("meta")) {
    auto v = parse_meta(*m);
    if (!v) return fail(v.error());
    out.meta = *v;
  }
  if (auto* t = doc.get("terms")) {
    auto v = parse_terms(*t);
    if (!v) return fail(v.error());
    out.terms = std::move(*v);
  }
  if (auto* h = doc.get("hints")) {
    auto v = parse_hints(*h);
    if (!v) return fail(v.error());
    out.hints = std::move(*v);
  }
  return out;
}

UserTerms load_learn_terms(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  auto text = read_whole(*path);
  if (!text) return {};
  auto parsed = parse_user_terms(*text);
  return parsed ? *parsed : UserTerms{};
}

uint64_t count_history_records(const std::optional<std::filesystem::path>& path) {
  if (!path) return 0;
  auto text = read_whole(*path);
  if (!text) return 0;
  uint64_t count = 0;
  std::string_view rest = *text;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!unicode::trim_white_space(line).empty()) ++count;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return count;
}

Task<Status> learn_from_history(UserTerms, uint64_t) {
  // The analysis request to the service is not part of this build: a run
  // ends here without touching user_terms.toml, so the next dictation that
  // still reaches the threshold tries again.
  co_return fail("learning analysis is not available in this build");
}

Task<void> run_learn_task(UserTerms terms, uint64_t count) {
  auto r = co_await learn_from_history(std::move(terms), count);
  if (r)
    QUILL_LOG_INFO(kTarget, "learn: analysis done, user_terms.toml updated");
  else
    QUILL_LOG_WARN(kTarget, "learn: analysis failed: {:#}", r.error());
  LEARN_RUNNING.store(false);
}

}  // namespace quill
