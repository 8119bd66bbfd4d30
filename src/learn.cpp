#include "learn.h"

#include <toml++/toml.h>

#include <fstream>
#include <sstream>

#include "config.h"
#include "platform/files.h"
#include "logging.h"
#include "terms_toml.h"
#include "unicode.h"

namespace quill {

namespace {
constexpr std::string_view kTarget = "quill_talk::learn";

std::optional<std::string> read_whole(const std::filesystem::path& p) {
  auto text = platform::read_regular_file(p, platform::kTermFileCap);
  if (!text) return std::nullopt;
  return std::move(*text);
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

}  // namespace

Result<UserTerms> parse_user_terms(std::string_view text) {
  auto doc = parse_toml_text(text);
  if (!doc) return fail(doc.error());
  UserTerms out;
  if (auto* m = doc->get("meta")) {
    auto v = parse_meta(*m);
    if (!v) return fail(v.error());
    out.meta = *v;
  }
  if (auto r = read_toml_lists(*doc, out.terms, out.hints); !r) return fail(r.error());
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
  // Streamed: the history has no size limit.
  uint64_t count = 0;
  auto s = platform::for_each_line(*path, [&](std::string_view line) {
    if (!unicode::trim_white_space(line).empty()) ++count;
  });
  return s ? count : 0;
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
