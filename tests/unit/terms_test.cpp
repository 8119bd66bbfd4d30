#include "terms.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "fakes/log_capture.h"
#include "config.h"
#include "test_util.h"

namespace quill {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

UserTermsFile first_example() {
  return {{"DeepSeek", "Tailwind"},
          {{"p t t", "PTT", ""}},
          UserTermsMeta{150, "2025-03-01T14:32:05.123456700+08:00", 1740810725123}};
}

TEST(UserTermsWriter, WritesTheThreeLayouts) {
  struct Case {
    UserTermsFile file;
    std::string text;
  } cases[] = {
      {first_example(),
       "terms = [\n"
       "    \"DeepSeek\",\n"
       "    \"Tailwind\",\n"
       "]\n"
       "\n"
       "[[hints]]\n"
       "raw = \"p t t\"\n"
       "correct = \"PTT\"\n"
       "note = \"\"\n"
       "\n"
       "[meta]\n"
       "last_analyzed_count = 150\n"
       "last_analyzed_at = \"2025-03-01T14:32:05.123456700+08:00\"\n"
       "cloud_synced_at = 1740810725123\n"},
      {{{"DeepSeek"}, {}, std::nullopt}, "terms = [\"DeepSeek\"]\nhints = []\n"},
      {{}, "terms = []\nhints = []\n"},
      {{{}, {}, UserTermsMeta{std::nullopt, std::nullopt, -5}}, "terms = []\nhints = []\n\n[meta]\ncloud_synced_at = -5\n"},
      {{{}, {{"a", "b", "c"}}, UserTermsMeta{}}, "terms = []\n\n[[hints]]\nraw = \"a\"\ncorrect = \"b\"\nnote = \"c\"\n\n[meta]\n"},
  };
  for (auto& c : cases) {
    auto text = serialize_user_terms(c.file);
    ASSERT_TRUE(text) << text.error().chain();
    EXPECT_EQ(*text, c.text);
    auto back = parse_user_terms_file(*text);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, c.file);
  }
}

TEST(UserTermsWriter, AwkwardTextsReadBackEqual) {
  const std::string texts[] = {"say \"hi\"",     "C:\\path\\to",     "two\nlines",       "back\\slash\nand \"quote\"",
                               "it's",           "it's a \\ thing", "ends with '",      "'''triple'''\\",
                               "tab\there",      "cr\r\nlf",        "bell\x07",         "中文 “引号” 、",
                               "\\",             "\"",              "\n",               "",
                               "trailing \\\n"};
  for (auto& t : texts) {
    UserTermsFile f{{t, "x"}, {{t, t, t}}, UserTermsMeta{1, t, 2}};
    auto text = serialize_user_terms(f);
    ASSERT_TRUE(text);
    auto back = parse_user_terms_file(*text);
    ASSERT_TRUE(back) << back.error().chain() << "\n" << *text;
    EXPECT_EQ(*back, f) << *text;
  }
}

TEST(UserTermsWriter, CountBeyondTomlIntegersIsRefused) {
  UserTermsFile f{{}, {}, UserTermsMeta{uint64_t{1} << 63, std::nullopt, std::nullopt}};
  auto text = serialize_user_terms(f);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().outer(), "serialize user_terms");
  f.meta->last_analyzed_count = (uint64_t{1} << 63) - 1;
  EXPECT_TRUE(serialize_user_terms(f));
}

TEST(UserTermsReader, AcceptedForms) {
  struct Case {
    const char* name;
    std::string text;
    UserTermsFile want;
  } cases[] = {
      {"only an empty terms array", "terms = []\n", {}},
      {"meta header without keys", "[meta]\n", {{}, {}, UserTermsMeta{}}},
      {"extra keys ignored",
       "version = 3\nterms = [\"A\"]\n[[hints]]\nraw = \"r\"\ncorrect = \"c\"\nweight = 2\n[meta]\nfoo = \"x\"\n",
       {{"A"}, {{"r", "c", ""}}, UserTermsMeta{}}},
      {"learning run layout",
       "# learned terms\n# do not edit\nterms = [\n  \"Rust\",\n  \"Tauri\",\n]\n\n[[hints]]\nraw = \"陶瑞\"\ncorrect = "
       "\"Tauri\"\n\n[meta]\nlast_analyzed_count = 50\nlast_analyzed_at = \"2025-03-01T14:32:05+08:00\"\n",
       {{"Rust", "Tauri"}, {{"陶瑞", "Tauri", ""}}, UserTermsMeta{50, "2025-03-01T14:32:05+08:00", std::nullopt}}},
      {"inline tables and array forms",
       "hints = [{raw = \"a\", correct = \"b\"}, [\"c\", \"d\"], [\"e\", \"f\", \"g\"]]\nmeta = [7, \"t\"]\n",
       {{}, {{"a", "b", ""}, {"c", "d", ""}, {"e", "f", "g"}}, UserTermsMeta{7, "t", std::nullopt}}},
      {"literal and multi-line strings", "terms = ['C:\\x', \"\"\"\nab\ncd\"\"\"]\n", {{"C:\\x", "ab\ncd"}, {}, {}}},
  };
  for (auto& c : cases) {
    auto got = parse_user_terms_file(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().chain();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(UserTermsReader, RejectedDocumentsLoadAsEmptyWithAWarning) {
  struct Case {
    const char* name;
    std::string text;
    bool warns;  // text that is not UTF-8 is dropped silently
  } cases[] = {
      {"hint without correct", "terms = [\"A\"]\n[[hints]]\nraw = \"x\"\n", true},
      {"hint without raw", "[[hints]]\ncorrect = \"x\"\n", true},
      {"term that is a number", "terms = [\"A\", 3]\n", true},
      {"negative count", "[meta]\nlast_analyzed_count = -1\n", true},
      {"count as text", "[meta]\nlast_analyzed_count = \"1\"\n", true},
      {"synced time as text", "[meta]\ncloud_synced_at = \"1\"\n", true},
      {"count as a float beyond integers", "[meta]\nlast_analyzed_count = 1.7339e64\n", true},
      {"synced time as a float beyond integers", "[meta]\ncloud_synced_at = -1e300\n", true},
      {"analysed time as number", "[meta]\nlast_analyzed_at = 1\n", true},
      {"repeated key", "terms = []\nterms = []\n", true},
      {"not TOML", "terms = [\n", true},
      {"terms not an array", "terms = \"A\"\n", true},
      {"hint note as number", "[[hints]]\nraw = \"a\"\ncorrect = \"b\"\nnote = 1\n", true},
      {"hint of one string", "hints = [[\"a\"]]\n", true},
      {"meta as text", "meta = \"x\"\n", true},
      {"not UTF-8", "terms = [\"\xff\"]\n", false},
  };
  auto& logs = test::LogCapture::get();
  TempDir dir;
  auto path = dir.path() / "user_terms.toml";
  for (auto& c : cases) {
    EXPECT_FALSE(parse_user_terms_file(c.text)) << c.name;
    write_file(path, c.text);
    logs.clear();
    EXPECT_EQ(load_user_terms(path), UserTermsFile{}) << c.name;
    EXPECT_EQ(logs.find("WARN quill_talk::polish: user_terms parse failed: ").size(), c.warns ? 1u : 0u) << c.name;
    EXPECT_EQ(logs.find("; using empty").size(), c.warns ? 1u : 0u) << c.name;
    EXPECT_TRUE(logs.find("user_terms loaded").empty()) << c.name;
    // Synchronisation and learning see the damage as an error, not as an empty list.
    EXPECT_FALSE(read_user_terms_file(path)) << c.name;
  }
}

TEST(UserTermsLoad, MissingFileIsEmptyAndSilent) {
  auto& logs = test::LogCapture::get();
  TempDir dir;
  logs.clear();
  EXPECT_EQ(load_user_terms(dir.path() / "user_terms.toml"), UserTermsFile{});
  EXPECT_EQ(load_user_terms(std::nullopt), UserTermsFile{});
  EXPECT_TRUE(logs.find("user_terms").empty());
  auto r = read_user_terms_file(dir.path() / "user_terms.toml");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(UserTermsLoad, LogsWhatItLoaded) {
  auto& logs = test::LogCapture::get();
  TempDir dir;
  auto path = dir.path() / "user_terms.toml";
  write_file(path, *serialize_user_terms(first_example()));
  logs.clear();
  EXPECT_EQ(load_user_terms(path), first_example());
  EXPECT_EQ(logs.find(" INFO quill_talk::polish: user_terms loaded: 2 terms, 1 hints from " + path.string() + "\n").size(),
            1u);
}

TEST(UserTermsSave, CreatesTheFolderAndReplacesTheFileWhole) {
  TempDir dir;
  auto path = dir.path() / "quill-talk" / "user_terms.toml";
  TermState state([&] { return path; });
  ASSERT_TRUE(save_user_terms(state, first_example()));
  EXPECT_EQ(read_file(path), *serialize_user_terms(first_example()));
#ifndef _WIN32  // file modes exist on Linux only
  EXPECT_EQ(test::mode_of(path), 0600u);
#endif
  ASSERT_TRUE(save_user_terms(state, UserTermsFile{}));
  EXPECT_EQ(read_file(path), "terms = []\nhints = []\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "quill-talk" / "user_terms.toml.tmp"));
}

TEST(UserTermsSave, FailuresNameTheStepAndKeepTheFile) {
  TempDir dir;
  {
    TermState nowhere([] { return std::optional<std::filesystem::path>(); });
    auto r = save_user_terms(nowhere, first_example());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), "user_terms_path None");
  }
  {
    // A damaged file is never overwritten.
    auto path = dir.path() / "damaged" / "user_terms.toml";
    write_file(path, "terms = [\"hand edited\"\n");
    TermState state([&] { return path; });
    auto r = save_user_terms(state, first_example());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), "read user_terms");
    EXPECT_EQ(read_file(path), "terms = [\"hand edited\"\n");
  }
  {
    // The folder is a file.
    write_file(dir.path() / "plain", "x");
    TermState state([&] { return dir.path() / "plain" / "sub" / "user_terms.toml"; });
    auto r = save_user_terms(state, first_example());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), "create user_terms dir");
  }
  {
    // The temporary file cannot be created.
    auto path = dir.path() / "tmpdir" / "user_terms.toml";
    std::filesystem::create_directories(dir.path() / "tmpdir" / "user_terms.toml.tmp");
    TermState state([&] { return path; });
    auto r = save_user_terms(state, first_example());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outer(), "write user_terms.tmp");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(UserTermsSave, ReplaceTellsARenameFailureFromAWriteFailure) {
  TempDir dir;
  // A non-empty folder in the file's place: the temporary file is written, the rename fails.
  std::filesystem::create_directories(dir.path() / "target" / "inside");
  auto r = platform::replace_file_through(dir.path() / "target", dir.path() / "target.tmp", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().renaming);
  auto w = platform::replace_file_through(dir.path() / "f", dir.path() / "no" / "f.tmp", "x");
  ASSERT_FALSE(w);
  EXPECT_FALSE(w.error().renaming);
}

TEST(UserTermsModify, SeesTheCurrentContentAndCanLeaveTheFile) {
  TempDir dir;
  auto path = dir.path() / "user_terms.toml";
  TermState state([&] { return path; });
  std::vector<std::optional<UserTermsFile>> seen;
  auto keep = [&](const std::optional<UserTermsFile>& cur) -> Result<std::optional<std::string>> {
    seen.push_back(cur);
    return std::optional<std::string>();
  };
  ASSERT_TRUE(modify_user_terms(state, keep));
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(save_user_terms(state, first_example()));
  ASSERT_TRUE(modify_user_terms(state, keep));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0]);
  EXPECT_EQ(seen[1], first_example());
  auto refuse = [](const std::optional<UserTermsFile>&) -> Result<std::optional<std::string>> {
    return fail("not now");
  };
  auto r = modify_user_terms(state, refuse);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "not now");
  EXPECT_EQ(read_file(path), *serialize_user_terms(first_example()));
}

TEST(TermSets, UserSetLoadsOnFirstUseAndOnReload) {
  auto& logs = test::LogCapture::get();
  TempDir dir;
  auto path = dir.path() / "user_terms.toml";
  write_file(path, "terms = [\"A\"]\n");
  {
    TermState state([&] { return path; });
    logs.clear();
    auto terms = state.user().read([](const UserTermsFile& f) { return f.terms; });
    ASSERT_TRUE(terms);
    EXPECT_EQ(*terms, std::vector<std::string>{"A"});
    // A hand edit is not seen until a reload.
    write_file(path, "terms = [\"B\", \"C\"]\n");
    EXPECT_EQ(*state.user().read([](const UserTermsFile& f) { return f.terms; }), std::vector<std::string>{"A"});
    reload_user_terms(state);
    EXPECT_EQ(*state.user().read([](const UserTermsFile& f) { return f.terms; }),
              (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(logs.find("user_terms loaded").size(), 2u);
    EXPECT_EQ(*state.global().read([](const UserTermsFile& f) { return f; }), UserTermsFile{});
  }
  {
    // A reload before any other use reads the file twice.
    TermState state([&] { return path; });
    logs.clear();
    reload_user_terms(state);
    EXPECT_EQ(logs.find("user_terms loaded: 2 terms").size(), 2u);
    std::filesystem::remove(path);
    reload_user_terms(state);
    EXPECT_EQ(*state.user().read([](const UserTermsFile& f) { return f; }), UserTermsFile{});
  }
}

TEST(TermSets, FirstUseFromManyThreadsLoadsOnce) {
  auto& logs = test::LogCapture::get();
  TempDir dir;
  auto path = dir.path() / "user_terms.toml";
  write_file(path, "terms = [\"A\"]\n");
  TermState state([&] { return path; });
  logs.clear();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto r = state.user().read([](const UserTermsFile& f) { return f.terms.size(); });
      if (r && *r == 1) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(logs.find("user_terms loaded").size(), 1u);
}

TEST(TermSets, AFailedWriterPoisonsTheSet) {
  TermState state([] { return std::optional<std::filesystem::path>(); });
  EXPECT_THROW(state.global().write([](UserTermsFile& f) {
    f.terms.push_back("half");
    throw std::runtime_error("failed inside");
  }),
               std::runtime_error);
  auto r = state.global().read([](const UserTermsFile& f) { return f.terms; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "global_terms RwLock poisoned");
  state.global().replace(UserTermsFile{{"new"}, {}, {}});
  EXPECT_FALSE(state.global().read([](const UserTermsFile& f) { return f.terms; }));
  // The other set is unaffected.
  EXPECT_TRUE(state.user().read([](const UserTermsFile& f) { return f.terms; }));
}

}  // namespace
}  // namespace quill
