/*
 * Feeds TOML texts, temporary files and a bare app state to the learning and polishing code and
 * checks what comes back. Parsing is checked on text in memory, while loading, counting and tail
 * reading work on files in a temporary directory made by the test itself. The coroutine tests
 * start a one-thread runtime, spawn the task on its executor and block on the future, so the
 * checks after `get()` see a finished task. Errors are compared by their full text, so a change of
 * wording shows up here too.
 */
#include <gtest/gtest.h>

#include "app_state.h"
#include "fakes/log_capture.h"
#include "learn.h"
#include "auth.h"
#include "polish.h"
#include "test_util.h"

namespace quill {
namespace {

TEST(LearnTerms, ReadsTheLearningView) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t count;
    size_t terms;
    size_t hints;
  };
  // A table may also be written as an array whose items fill the fields in order: `meta = [3]`
  // gives a count of 3, and `["c", "d", "n"]` a hint with a note. An absent section counts as
  // empty or zero, but one bad value refuses the whole text.
  const Case cases[] = {
      {"[meta]\nlast_analyzed_count = 150\ncloud_synced_at = 7\n", true, 150, 0, 0},
      {"terms = [\"sherpa\", \"Tauri\"]\n", true, 0, 2, 0},
      {"[[hints]]\nraw = \"a\"\ncorrect = \"b\"\n[[hints]]\nraw = \"c\"\ncorrect = \"d\"\nnote = \"n\"\n", true, 0, 0, 2},
      {"hints = [[\"a\", \"b\"], [\"c\", \"d\", \"n\"]]\nmeta = [3]\n", true, 3, 0, 2},
      {"[[hints]]\nraw = \"a\"\n", false, 0, 0, 0},                 // no `correct`
      {"[meta]\nlast_analyzed_count = -1\n", false, 0, 0, 0},      // negative count
      {"meta = [1.7339e64]\n", false, 0, 0, 0},                    // a float beyond integers
      {"terms = [1]\n", false, 0, 0, 0},                           // a term that is no text
      {"terms = []\nterms = []\n", false, 0, 0, 0},                // repeated key
  };
  for (const auto& c : cases) {
    auto r = parse_user_terms(c.text);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->meta.last_analyzed_count, c.count) << c.text;
    EXPECT_EQ(r->terms.size(), c.terms) << c.text;
    EXPECT_EQ(r->hints.size(), c.hints) << c.text;
  }
  // The rows above compare only how many hints there are; this one checks that each value lands in
  // its own field.
  auto h = parse_user_terms("[[hints]]\nraw = \"x\"\ncorrect = \"y\"\nnote = \"z\"\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->hints[0], (Hint{"x", "y", "z"}));
}

TEST(LearnTerms, UnreadableFileCountsFromZero) {
  test::TempDir dir;
  EXPECT_EQ(load_learn_terms(std::nullopt), UserTerms{});
  EXPECT_EQ(load_learn_terms(dir.path() / "missing.toml"), UserTerms{});
  // The entry has no `correct`, so parsing fails as a whole. The loader reports no error to its
  // caller and returns the defaults, just as for no path or a missing file.
  test::write_file(dir.path() / "bad.toml", "[[hints]]\nraw = \"a\"\nterms = [\"kept?\"]\n");
  EXPECT_EQ(load_learn_terms(dir.path() / "bad.toml"), UserTerms{});
  test::write_file(dir.path() / "good.toml", "[meta]\nlast_analyzed_count = 50\n");
  EXPECT_EQ(load_learn_terms(dir.path() / "good.toml").meta.last_analyzed_count, 50u);
}

TEST(LearnHistory, CountsNonBlankLines) {
  test::TempDir dir;
  auto p = dir.path() / "history.jsonl";
  EXPECT_EQ(count_history_records(std::nullopt), 0u);
  EXPECT_EQ(count_history_records(p), 0u);
  // Three lines count: the two `{}` and the last one, which needs neither a line feed nor valid
  // JSON. Spaces, tabs and the ideographic space U+3000 make a blank line.
  test::write_file(p, "{}\n\n  \t\n\u3000\n{}\r\n{} no line feed at the end");
  EXPECT_EQ(count_history_records(p), 3u);
}

TEST(LearnHistory, TheWindowIsReadFromTheEnd) {
  test::TempDir dir;
  auto p = dir.path() / "history.jsonl";
  auto line = [](int i, size_t bytes) {
    return fmt::format(R"({{"raw":"{}","polished":"p{}"}})", std::string(bytes, 'x'), i) + "\n";
  };
  // Ten records of 30 KB, then blank lines: more than the first piece read.
  std::string text;
  for (int i = 0; i < 10; ++i) text += line(i, 30'000);
  // Blank lines must not use up places in the window, or a window of 3 would yield fewer than
  // three records.
  text += "\n \n";
  test::write_file(p, text);
  struct Case {
    const char* what;
    size_t window;
    size_t cap;
    std::vector<std::string> polished;  // of the window's records; empty: the error
  };
  // A record takes 30,027 bytes with its line feed, so the last three need over 90,000. That is
  // past the 65,536 of the third row, which must fail rather than return fewer records.
  const Case cases[] = {
      {"a few records from the end", 3, kLearnHistoryReadCap, {"p7", "p8", "p9"}},
      {"more records than the file holds", 20, kLearnHistoryReadCap, {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"}},
      {"a window past the cap", 3, 65'536, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tail = read_history_tail(p, c.window, c.cap);
    if (c.polished.empty()) {
      ASSERT_FALSE(tail);
      EXPECT_EQ(tail.error().chain(), "the last 3 records of history.jsonl take more than 65536 bytes");
      continue;
    }
    // The result has two layers: the outer one holds an error, the inner one is empty when there
    // is no file, as checked at the end.
    ASSERT_TRUE(tail && *tail);
    // Whole lines only, and no more of the file than the window needs.
    EXPECT_EQ(text.substr(text.size() - (*tail)->size()), **tail);
    // The whole-file case is tested first because the index would otherwise wrap below zero.
    EXPECT_TRUE(text.size() == (*tail)->size() || text[text.size() - (*tail)->size() - 1] == '\n');
    if (c.window < 10) {
      EXPECT_LT((*tail)->size(), text.size());
    }
    std::vector<std::string> polished;
    for (const auto& r : learn_history_records(**tail, c.window)) polished.push_back(r.polished);
    EXPECT_EQ(polished, c.polished);
  }
  auto missing = read_history_tail(dir.path() / "missing.jsonl");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(LearnRun, ClearsTheFlagAndSaysWhy) {
  auto& logs = test::LogCapture::get();
  logs.clear();
  test::TempDir dir;
  TermState terms{[&] { return std::optional<std::filesystem::path>(dir.path() / "user_terms.toml"); }};
  auto state = std::make_shared<AppState>();
  LearnContext ctx;
  ctx.state = state;
  ctx.terms = &terms;
  ctx.history = [&] { return std::optional<std::filesystem::path>(dir.path() / "history.jsonl"); };
  // Set by hand because the task is spawned directly; the task has to clear it even when it fails.
  // No history file is written, so there is nothing to analyze.
  state->LEARN_RUNNING.store(true);
  auto rt = std::move(*Runtime::build(1));
  asio::co_spawn(rt->executor(), run_learn_task(UserTerms{}, 50, ctx), asio::use_future).get();
  EXPECT_FALSE(state->LEARN_RUNNING.load());
  EXPECT_EQ(logs.find("WARN quill_talk::learn: learn: analysis failed: no records to analyze").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "user_terms.toml"));
}

TEST(Polish, WithoutASessionFails) {
  // A polisher of its own state, and one over a state whose AUTH_CLIENT is unset.
  PolishDeps shared;
  shared.state = std::make_shared<AppState>();
  for (const PolishDeps& deps : {PolishDeps{}, shared}) {
    auto polisher = Polisher::build("qwen-flash", deps);
    // Building a polisher needs no session; only the call to `polish_text` fails.
    ASSERT_TRUE(polisher);
    EXPECT_EQ((*polisher)->auth(), nullptr);
    auto rt = std::move(*Runtime::build(1));
    auto r = asio::co_spawn(rt->executor(), polish_text(**polisher, "原文", "sherpa"), asio::use_future).get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "polish: 未登录或 auth client 未注册");
  }
  auto rt = std::move(*Runtime::build(1));
  auto token = asio::co_spawn(rt->executor(), polish_session_token(*shared.state), asio::use_future).get();
  EXPECT_FALSE(token);
}

}  // namespace
}  // namespace quill
