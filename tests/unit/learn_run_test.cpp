// The learning run's pieces and the run itself against the fake service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "app_state.h"
#include "auth.h"
#include "fakes/fake_service.h"
#include "fakes/log_capture.h"
#include "fakes/run_task.h"
#include "learn.h"
#include "platform/local_time.h"
#include "test_util.h"

namespace quill {
namespace {

namespace fs = std::filesystem;
using test::FakeReply;

constexpr const char* kToken = "tok-learn-7";

// The extra braces around the message make "choices" an array with one object. Building it through
// the JSON library also escapes quotes and line feeds in the content, so a test can pass JSON text
// as the content.
std::string reply_with(std::string_view content) {
  return nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
}

TEST(LearnRecords, ReadFromHistoryLines) {
  struct Case {
    const char* line;
    // The wanted record, or nothing where parsing must fail. Unknown keys such as ts are ignored,
    // a missing engine becomes empty, and an array is read by position as raw, polished, engine.
    std::optional<LearnRecord> want;
  } cases[] = {
      {R"({"ts":1,"engine":"sherpa","raw":"r","polished":"p","duration_ms":5,"chars":1})", LearnRecord{"r", "p", "sherpa"}},
      {R"({"raw":"r","polished":"p"})", LearnRecord{"r", "p", ""}},
      {R"(["r","p","volcano"])", LearnRecord{"r", "p", "volcano"}},
      {R"({"raw":"r"})", std::nullopt},                          // no polished
      {R"({"raw":"r","polished":"p","raw":"x"})", std::nullopt},  // repeated key
      {R"({"raw":"r","polished":"p"} tail)", std::nullopt},       // text after the value
      {R"({"raw":1,"polished":"p"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_learn_record(c.line);
    ASSERT_EQ(static_cast<bool>(r), c.want.has_value()) << c.line;
    if (r) {
      EXPECT_EQ(*r, *c.want) << c.line;
    }
  }
  // The error has to name the structure that lacked a field, not just say that parsing failed.
  EXPECT_NE(parse_learn_record(R"({"raw":"r"})").error().chain().find("struct Record"), std::string::npos);
}

TEST(LearnRecords, WindowOfTheLastNonBlankLines) {
  std::string text;
  // Lines end in CR LF for odd numbers and LF for even ones, so both endings pass through the same
  // window.
  for (int i = 0; i < 250; ++i) {
    if (i % 25 == 0) text += "   \n\u3000\n\r\n";  // blank lines never take a place in the window
    if (i >= 50 && i % 20 == 0)
      text += "{broken\n";  // ten broken lines inside the last 200
    else
      text += fmt::format(R"({{"raw":"r{}","polished":"p{}"}})", i, i) + (i % 2 ? "\r\n" : "\n");
  }
  // A last line without a line feed still counts, which brings the non-blank lines to 251.
  text += R"({"raw":"last","polished":"no line feed"})";
  auto records = learn_history_records(text);
  // 251 non-blank lines: the window starts at line 52 (r51), ten of its lines are broken.
  ASSERT_EQ(records.size(), 190u);
  // 251 lines less the 200 in the window leaves out r0 to r50. Broken lines keep their place in
  // the window but yield no record, hence 190 and not 200 above.
  EXPECT_EQ(records.front().raw, "r51");
  EXPECT_EQ(records[1].raw, "r52");
  EXPECT_EQ(records.back(), (LearnRecord{"last", "no line feed", ""}));
  EXPECT_EQ(records[records.size() - 2].polished, "p249");
  // Text with only blank lines gives no records and no error.
  EXPECT_TRUE(learn_history_records("\n \n").empty());
}

TEST(LearnReply, FencesAreCleanedOnlyAtTheStart) {
  // The fence is removed only where the trimmed text begins with it, and its language tag is
  // matched in lower case. Text before the fence, or a second fenced block after the first, leaves
  // something that is not one JSON value.
  struct Case {
    const char* content;
    std::optional<std::vector<std::string>> terms;  // nothing: not valid JSON
  } cases[] = {
      {"```json\n{\"new_terms\":[\"A\"]}\n```", std::vector<std::string>{"A"}},
      {"```\n{\"new_terms\":[\"A\"]}\n```", std::vector<std::string>{"A"}},
      {"  {\"new_terms\":[\"A\"]}  ", std::vector<std::string>{"A"}},
      {"\u3000```json {\"new_terms\":[\"A\"]} ```\u3000", std::vector<std::string>{"A"}},
      {"Here: ```json\n{\"new_terms\":[\"A\"]}\n```", std::nullopt},
      {"```JSON\n{\"new_terms\":[\"A\"]}\n```", std::nullopt},
      {"```json\n{\"new_terms\":[\"A\"]}\n```\n```json\n{}\n```", std::nullopt},
      {"```json\n{\"new_terms\":[\"A\"]}```\n", std::vector<std::string>{"A"}},
      {"{\"new_terms\": []}", std::vector<std::string>{}},
      {"[[\"A\"], [[\"r\", \"c\"]]]", std::vector<std::string>{"A"}},
      {"{\"new_hints\": [{\"raw\": \"x\"}]}", std::nullopt},
      {"{\"new_terms\": [\"a\"]} x", std::nullopt},
      {"{\"new_terms\": [], \"new_terms\": []}", std::nullopt},
      {"", std::nullopt},
      {" \n ", std::nullopt},
  };
  for (const auto& c : cases) {
    // Cleaning and parsing are tested as one chain, because cleaning itself reports no error: what
    // it can't clean shows up as a parse failure.
    auto r = parse_learn_result(clean_model_output(c.content));
    ASSERT_EQ(static_cast<bool>(r), c.terms.has_value()) << c.content;
    if (r) {
      EXPECT_EQ(r->new_terms, *c.terms) << c.content;
    }
  }
  // One incomplete hint fails the whole answer; it is not dropped with the rest kept. A missing
  // note is fine and reads as empty.
  auto missing = parse_learn_result(R"({"new_hints": [{"raw": "x"}]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "missing field `correct` in struct Hint");
  auto hints = parse_learn_result(R"({"new_hints": [{"raw": "x", "correct": "y", "note": "n"}, {"raw": "a", "correct": "b"}]})");
  ASSERT_TRUE(hints);
  EXPECT_EQ(hints->new_hints, (std::vector<Hint>{{"x", "y", "n"}, {"a", "b", ""}}));
}

TEST(LearnReply, ExcerptCountsCharacters) {
  std::string text;
  for (int i = 0; i < 800; ++i) text += "字";
  // The character takes three bytes in UTF-8, so 500 characters are 1500 bytes. Cutting by bytes
  // could split a character.
  EXPECT_EQ(first_chars(text, 500).size(), 1500u);
  EXPECT_EQ(first_chars("ab字", 500), "ab字");
  EXPECT_EQ(first_chars("ab字c", 3), "ab字");
}

TEST(LearnMerge, TermsAndHints) {
  // Old entries stay first and unchanged, and accepted ones follow in answer order. In the first
  // case "redis" matches "Redis" and is dropped, " Foo " is trimmed and added, and "foo" then
  // matches the "Foo" just added.
  struct Case {
    const char* name;
    UserTerms current;
    LearnResult found;
    std::vector<std::string> terms;
    std::vector<Hint> hints;
  } cases[] = {
      {"terms: ASCII case, trimming, repeats inside the answer, blanks",
       {{}, {"Redis"}, {}}, {{"redis", " Foo ", "foo", "", "\u3000"}, {}}, {"Redis", "Foo"}, {}},
      {"terms: only ASCII letters fold", {{}, {"äbc"}, {}}, {{"ÄBC"}, {}}, {"äbc", "ÄBC"}, {}},
      {"terms: old ones stay untrimmed", {{}, {" x "}, {}}, {{"x"}, {}}, {" x ", "x"}, {}},
      {"hints: by raw and correct, untrimmed, note ignored",
       {{}, {}, {{"a", "b", ""}}},
       {{}, {{"a", "b", "x"}, {"a", "c", ""}, {" a", "b", ""}, {"  ", "z", ""}, {"q", "\u3000", ""}, {"a", "c", "again"}}},
       {},
       {{"a", "b", ""}, {"a", "c", ""}, {" a", "b", ""}}},
  };
  for (const auto& c : cases) {
    // Hints differ from terms in that raw and correct are compared as they are, so " a" is new
    // beside "a". A hint is dropped when either side is blank, with the ideographic space counting
    // as blank.
    auto merged = merge_learn_result(c.current, c.found);
    EXPECT_EQ(merged.terms, c.terms) << c.name;
    EXPECT_EQ(merged.hints, c.hints) << c.name;
  }
}

TEST(LearnFile, GeneratedText) {
  const std::string header =
      "# AI 分析 history.jsonl 自动生成的个性化术语表（learn 维护）\n"
      "# polish 启动时 load 这个文件，合并到内置 TERMS / *_HINTS\n\n";
  // The time is passed in as text, which lets the whole file be compared byte for byte.
  const std::string stamp = "2025-03-01T14:32:05.123456700+08:00";
  struct Case {
    UserTerms merged;
    uint64_t count;
    std::string body;  // after the header
  } cases[] = {
      {{{}, {"Kubernetes", "gRPC"}, {{"g r p c", "gRPC", ""}}}, 150,
       "terms = [\n  \"Kubernetes\",\n  \"gRPC\",\n]\n\n[[hints]]\nraw = \"g r p c\"\ncorrect = \"gRPC\"\n\n"
       "[meta]\nlast_analyzed_count = 150\nlast_analyzed_at = \"" + stamp + "\"\n"},
      {{}, 0, "terms = [\n]\n\n[meta]\nlast_analyzed_count = 0\nlast_analyzed_at = \"" + stamp + "\"\n"},
      {{{}, {"a\"b", "c:\\d", std::string("x\by"), "t\tn\nr\r\x7f\x01", "中文"}, {{"r", "c", " "}}}, 7,
       "terms = [\n  \"a\\\"b\",\n  \"c:\\\\d\",\n  \"x\\u0008y\",\n  \"t\\tn\\nr\\r\\u007F\\u0001\",\n  \"中文\",\n]\n\n"
       "[[hints]]\nraw = \"r\"\ncorrect = \"c\"\nnote = \" \"\n\n"
       "[meta]\nlast_analyzed_count = 7\nlast_analyzed_at = \"" + stamp + "\"\n"},
  };
  for (const auto& c : cases) {
    auto text = learn_file_text(c.merged, c.count, stamp);
    EXPECT_EQ(text, header + c.body);
    // The file reads back as what was written.
    auto back = parse_user_terms(text);
    ASSERT_TRUE(back) << text;
    // Terms holding quotes, backslashes and control characters must survive the round trip, since
    // a later run starts from what this file says.
    EXPECT_EQ(back->terms, c.merged.terms);
    EXPECT_EQ(back->hints, c.merged.hints);
    EXPECT_EQ(back->meta.last_analyzed_count, c.count);
  }
}

TEST(LearnFile, TimeStamps) {
  using namespace std::chrono;
  // 06:32:05 in UTC, which is 14:32:05 at +08:00 and 03:02:05 at -03:30.
  const auto base = sys_days{year{2025} / 3 / 1} + hours{6} + minutes{32} + seconds{5};
  // POSIX zone strings count hours west of Greenwich, so "CST-8" means +08:00 and "NST+3:30" means
  // -03:30. The fraction is left out when zero, otherwise written with 3, 6 or 9 digits, the
  // fewest that lose nothing: 120 ms gives .120 and 1 µs gives .000001.
  struct Case {
    const char* tz;
    nanoseconds extra;
    const char* want;
  } cases[] = {
      {"CST-8", nanoseconds{123456700}, "2025-03-01T14:32:05.123456700+08:00"},
      {"CST-8", nanoseconds{0}, "2025-03-01T14:32:05+08:00"},
      {"UTC0", milliseconds{120}, "2025-03-01T06:32:05.120+00:00"},
      {"UTC0", microseconds{1}, "2025-03-01T06:32:05.000001+00:00"},
      {"NST+3:30", nanoseconds{5}, "2025-03-01T03:02:05.000000005-03:30"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("TZ", std::string(c.tz));
    // The zone is reloaded after each change of TZ, so that the conversion below uses this case's
    // offset.
    platform::reload_time_zone();
    // The cast goes to the clock's own tick, which has to be a nanosecond for the last case to
    // keep its 5 ns.
    EXPECT_EQ(rfc3339_local(time_point_cast<system_clock::duration>(base + c.extra)), c.want) << c.tz;
  }
  // The loop's ScopedEnv is out of scope by now, so this drops the last case's zone before other
  // tests run.
  platform::reload_time_zone();
}

TEST(LearnFile, BackupsKeepTheNewestFive) {
  using namespace std::chrono;
  test::ScopedEnv env("TZ", std::string("UTC0"));
  platform::reload_time_zone();
  test::TempDir dir;
  auto file = dir.path() / "user_terms.toml";
  test::write_file(file, "terms = [\"now\"]\n");
  // Six old backups plus the new one make seven, so the two oldest must go. The stamps have a
  // fixed width, which makes name order the same as time order.
  for (const char* old : {"20240101-0000", "20240101-0001", "20240102-0000", "20240103-0000", "20240104-0000",
                          "20240105-0000"})
    test::write_file(dir.path() / (std::string("user_terms.toml.bak-") + old), old);
  // Older than all the others but with another file's prefix: it must neither be deleted nor count
  // towards the five.
  test::write_file(dir.path() / "other.toml.bak-20200101-0000", "not ours");
  // The seconds don't reach the name: 14:32:59 becomes 1432 and is not rounded up.
  backup_user_terms(file, sys_days{year{2025} / 3 / 1} + hours{14} + minutes{32} + seconds{59});
  platform::reload_time_zone();
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // directory_iterator promises no order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"other.toml.bak-20200101-0000", "user_terms.toml",
                                             "user_terms.toml.bak-20240102-0000", "user_terms.toml.bak-20240103-0000",
                                             "user_terms.toml.bak-20240104-0000", "user_terms.toml.bak-20240105-0000",
                                             "user_terms.toml.bak-20250301-1432"}));
  EXPECT_EQ(test::read_file(dir.path() / "user_terms.toml.bak-20250301-1432"), "terms = [\"now\"]\n");
}

// Runs the learning code against a local fake service with its own temporary folder. Members are
// initialised in the order they are declared, and later ones use earlier ones: ca needs svc, and
// the paths need dir. Keep that order when adding members.
class LearnService : public ::testing::Test {
 protected:
  test::FakeService svc;
  test::ScopedEnv ca{"QUILL_TALK_CA_FILE", svc.ca_file()};
  test::TempDir dir;
  fs::path folder = dir.path() / "quill-talk";
  fs::path terms_file = folder / "user_terms.toml";
  fs::path history_file = folder / "history.jsonl";
  // The path is looked up through this on each call, so terms_file must outlive the term state.
  TermState terms{[this] { return std::optional<fs::path>(terms_file); }};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  // Set or reset this before calling ctx(), which builds the client from it.
  std::optional<AuthSession> session = AuthSession{kToken, "openid", "nick", ""};
  test::LogCapture& logs = test::LogCapture::get();

  void SetUp() override {
    // The log capture is shared by all tests in the process, so lines from an earlier test would
    // upset the counts.
    logs.clear();
    fs::create_directories(folder);
    // No time back from the push: the file stays as the run wrote it.
    svc.reply("PUT", "/api/user-terms", {.body = R"({"updated_at":0})"});
  }
  // Builds a fresh client on each call. The auth callback holds a shared_ptr and so keeps the
  // client alive as long as the context; terms and the history path point back into the fixture.
  LearnContext ctx() {
    auto http = HttpClient::build(HttpClientOptions::account());
    auto a = std::make_shared<AuthClient>(svc.base_url(), *http, session);
    LearnContext c;
    c.state = state;
    c.auth = [a] { return a; };
    c.terms = &terms;
    c.history = [this] { return std::optional<fs::path>(history_file); };
    // Far beyond what a loaded machine needs for a reply that comes.
    c.timeout = std::chrono::seconds(30);
    c.push_timeout = std::chrono::seconds(30);
    return c;
  }
  template <class T>
  T run(Task<T> task) {
    return test::run_task(std::move(task));
  }
  std::vector<test::LoggedRequest> requests(const std::string& method, const std::string& path) {
    std::vector<test::LoggedRequest> out;
    for (auto& r : svc.requests())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }
  void write_history(int n) {
    std::string text;
    // Records are numbered from 0 in file order, so a test can tell from the number which lines
    // were sent. The doubled braces are fmt's way of writing one.
    for (int i = 0; i < n; ++i) text += fmt::format(R"({{"raw":"g r p c {}","polished":"gRPC {}","engine":"sherpa"}})", i, i) + "\n";
    test::write_file(history_file, text);
  }
  // The user message of the one analysis request sent.
  std::string analysis_message() {
    auto sent = requests("POST", "/api/polish");
    // A count other than one is reported without stopping, as a fatal assertion can't be used in a
    // function that returns a value. With no request the result is empty and the caller's own
    // checks fail.
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? "" : nlohmann::json::parse(sent[0].body)["messages"][1]["content"].get<std::string>();
  }
  size_t backups() {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().rfind("user_terms.toml.bak-", 0) == 0) ++n;
    return n;
  }
};

TEST_F(LearnService, RequestBodyAndHeader) {
  svc.reply("POST", "/api/polish", {.body = reply_with(R"({"new_terms":["gRPC"]})")});
  // The first hint has a note to show that only raw and correct go into the message.
  UserTerms known{{}, {"Redis", "Kafka"}, {{"a", "b", "note not sent"}, {"c", "d", ""}}};
  std::vector<LearnRecord> records{{"r1", "p1", ""}, {"r2", "p2", "volcano"}};
  auto r = run(request_learn_analysis(known, records, ctx()));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->new_terms, std::vector<std::string>{"gRPC"});
  auto sent = requests("POST", "/api/polish");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("x-session-token"), std::optional<std::string>(kToken));
  EXPECT_EQ(sent[0].header("content-type"), std::optional<std::string>("application/json"));
  // A record without an engine still gets its "engine=" label, so the three columns stay in place.
  const std::string user =
      "已收录的 terms（不要重复）：\nRedis, Kafka\n\n已收录的 hints（不要重复）：\n\"a\" → \"b\"\n\"c\" → \"d\"\n\n"
      "最近 2 条记录（每行 engine | raw | polished）：\nengine= | raw=r1 | polished=p1\n"
      "engine=volcano | raw=r2 | polished=p2\n\n请输出新发现的增量（JSON）。";
  // ordered_json keeps the keys in the order written here. The plain json type sorts them, and the
  // byte comparison below would then fail.
  nlohmann::ordered_json want = {
      {"model", "qwen-plus"},
      {"messages", {{{"role", "system"}, {"content", LEARN_SYSTEM_PROMPT}}, {{"role", "user"}, {"content", user}}}},
      {"temperature", 0.0},
      {"stream", false},
      {"response_format", {{"type", "json_object"}}}};
  // Compact output with non-ASCII characters left as they are, which the request body has to match
  // exactly.
  EXPECT_EQ(sent[0].body, want.dump(-1, ' ', false));
  // Checks the literal text as well: temperature has to go out as 0.0 and not as 0.
  EXPECT_NE(sent[0].body.find(R"("temperature":0.0,"stream":false,"response_format":{"type":"json_object"}})"),
            std::string::npos);
  // The system prompt: 21 lines, no line feed at the end.
  EXPECT_EQ(std::count(LEARN_SYSTEM_PROMPT.begin(), LEARN_SYSTEM_PROMPT.end(), '\n'), 20);
  EXPECT_TRUE(LEARN_SYSTEM_PROMPT.starts_with("你是语音输入法的\"个性化学习\"分析助手。\n"));
  EXPECT_TRUE(LEARN_SYSTEM_PROMPT.ends_with("\n\n如果没发现新模式，输出：{\"new_terms\": [], \"new_hints\": []}"));
}

TEST_F(LearnService, EmptyKnownListsAreMarked) {
  svc.reply("POST", "/api/polish", {.body = reply_with("{}")});
  // The known terms hold one empty string, not an empty list. Joined, it gives no text, so it is
  // marked as empty all the same. The "{}" answer is accepted too, since both lists may be
  // missing.
  ASSERT_TRUE(run(request_learn_analysis(UserTerms{{}, {""}, {}}, {{"r", "p", "sherpa"}}, ctx())));
  auto sent = requests("POST", "/api/polish");
  ASSERT_EQ(sent.size(), 1u);
  auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["messages"][1]["content"].get<std::string>(),
            "已收录的 terms（不要重复）：\n（空）\n\n已收录的 hints（不要重复）：\n（空）\n\n"
            "最近 1 条记录（每行 engine | raw | polished）：\nengine=sherpa | raw=r | polished=p\n\n"
            "请输出新发现的增量（JSON）。");
}

TEST_F(LearnService, ErrorTexts) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string chain_prefix;
  } cases[] = {
      {"status", {.status = 401, .body = "nope"}, "learn: polish http 401 Unauthorized body=nope"},
      {"unknown status", {.status = 599, .body = ""}, "learn: polish http 599 <unknown status code> body="},
      {"status with a body without end",
       {.status = 500, .stream = test::FakeStream{.piece = std::string(1000, 'z')}},
       "learn: polish http 500 Internal Server Error body=" + std::string(kBodyExcerptChars, 'z') +
           "… (more than 65536 bytes)"},
      {"no choices", {.body = R"({"id":1})"}, "learn: polish decode: missing field `choices` in struct Resp"},
      {"not JSON", {.body = "<html>"}, "learn: polish decode: "},
      {"choice without content", {.body = R"({"choices":[{"message":{}}]})"},
       "learn: polish decode: missing field `content` in struct ResponseMsg"},
      {"empty choices", {.body = R"({"choices":[]})"}, "empty choices"},
      {"empty content", {.body = reply_with("")}, "LLM output is not valid JSON: "},
      {"blank content", {.body = reply_with(" \u3000 ")}, "LLM output is not valid JSON: "},
      {"missing correct", {.body = reply_with(R"({"new_hints": [{"raw": "x"}]})")},
       "LLM output is not valid JSON: missing field `correct` in struct Hint"},
      {"connection dropped", {.close = true}, "learn: polish proxy post: "},
  };
  for (const auto& c : cases) {
    // Queued for one request only, so a case can't be answered with the reply of the one before.
    svc.reply_once("POST", "/api/polish", c.reply);
    auto r = run(request_learn_analysis(UserTerms{}, {{"r", "p", ""}}, ctx()));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().chain().starts_with(c.chain_prefix)) << c.name << ": " << r.error().chain();
    if (c.chain_prefix.back() != ' ') {
      EXPECT_EQ(r.error().chain(), c.chain_prefix) << c.name;
    }
  }
}

TEST_F(LearnService, TimeOutIsTheClients) {
  svc.reply("POST", "/api/polish", {.body = reply_with("{}"), .delay = std::chrono::seconds(3)});
  auto c = ctx();
  // Well below the 3 s delay of the reply, so the client gives up first. Only the outer text is
  // compared, as the cause below it is the HTTP library's wording.
  c.timeout = std::chrono::milliseconds(100);
  auto r = run(request_learn_analysis(UserTerms{}, {{"r", "p", ""}}, c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "learn: polish proxy post");
}

TEST_F(LearnService, SignedOutSendsNothing) {
  session.reset();
  auto r = run(request_learn_analysis(UserTerms{}, {{"r", "p", ""}}, ctx()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "learn: 未登录，跳过分析");
  // The session is checked before anything goes out, so not even a request without a token reaches
  // the service.
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(LearnService, RawOutputLogLine) {
  std::string long_text, excerpt;
  for (int i = 0; i < 800; ++i) {
    long_text += "学";
    if (i < 500) excerpt += "学";
  }
  // The two replies are used up in order: the fenced one by the first call, the long one by the
  // second.
  svc.reply_once("POST", "/api/polish", {.body = reply_with("```json\n{\"new_terms\":[\"字\"]}\n```")});
  svc.reply_once("POST", "/api/polish", {.body = reply_with(long_text)});
  EXPECT_TRUE(run(request_learn_analysis(UserTerms{}, {{"r", "p", ""}}, ctx())));
  // The long text is no JSON, so this call fails, yet its log line is expected below: the output
  // is logged before it is parsed.
  EXPECT_FALSE(run(request_learn_analysis(UserTerms{}, {{"r", "p", ""}}, ctx())));
  // The count is taken after the fences are removed and in characters: {"new_terms":["字"]} has 19.
  EXPECT_EQ(logs.find(" INFO quill_talk::learn: learn: LLM raw output (19 chars): {\"new_terms\":[\"字\"]}\n").size(), 1u);
  // The count covers the whole output, 800, while the text is cut at 500. The line feed in the
  // search text proves that nothing follows the excerpt.
  EXPECT_EQ(logs.find(" INFO quill_talk::learn: learn: LLM raw output (800 chars): " + excerpt + "\n").size(), 1u);
}

TEST_F(LearnService, RunRewritesReloadsAndPushes) {
  write_history(250);
  // One term is known already. The model repeats it as "redis", so only one of its two terms
  // counts as new.
  test::write_file(terms_file, "terms = [\"Redis\"]\nhints = []\n\n[meta]\nlast_analyzed_count = 100\n");
  reload_user_terms(terms);
  svc.reply("POST", "/api/polish",
            {.body = reply_with(R"({"new_terms":["redis","gRPC"],"new_hints":[{"raw":"g r p c","correct":"gRPC"}]})")});
  // The test sets the flag itself because the run only clears it. A flag left set would still read
  // as running after the task had ended.
  state->LEARN_RUNNING.store(true);
  run(run_learn_task(load_learn_terms(terms_file), 250, ctx()));
  EXPECT_FALSE(state->LEARN_RUNNING.load());

  // The last 200 records were sent, oldest first.
  auto user = analysis_message();
  EXPECT_NE(user.find("最近 200 条记录"), std::string::npos);
  // 250 records less the 200 sent leaves number 50 as the first and 49 as the last one left out.
  EXPECT_NE(user.find("engine=sherpa | raw=g r p c 50 | polished=gRPC 50\n"), std::string::npos);
  EXPECT_EQ(user.find("raw=g r p c 49 |"), std::string::npos);

  // The file: the generated text with the trigger's count.
  auto text = test::read_file(terms_file);
  // A pattern instead of fixed text, because the run stamps the real local time. Everything but
  // the time is still matched to the letter.
  std::regex shape(
      "# AI 分析 history.jsonl 自动生成的个性化术语表（learn 维护）\n# polish 启动时 load 这个文件，合并到内置 TERMS / "
      "\\*_HINTS\n\nterms = \\[\n  \"Redis\",\n  \"gRPC\",\n\\]\n\n\\[\\[hints\\]\\]\nraw = \"g r p c\"\n"
      "correct = \"gRPC\"\n\n\\[meta\\]\nlast_analyzed_count = 250\nlast_analyzed_at = "
      "\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?[+-]\\d\\d:\\d\\d\"\n");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  EXPECT_EQ(backups(), 1u);

  // The polisher sees the new terms; the service got them.
  auto held = terms.user().read([](const UserTermsFile& f) { return f.terms; });
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, (std::vector<std::string>{"Redis", "gRPC"}));
  ASSERT_EQ(requests("PUT", "/api/user-terms").size(), 1u);
  EXPECT_NE(requests("PUT", "/api/user-terms")[0].body.find("gRPC"), std::string::npos);

  EXPECT_EQ(logs.find(" INFO quill_talk::learn: learn: terms +1 (total 2), hints +1 (total 1)\n").size(), 1u);
  EXPECT_EQ(logs.find(" INFO quill_talk::learn: learn: analysis done, user_terms.toml updated\n").size(), 1u);
}

TEST_F(LearnService, FailuresLeaveTheFileAlone) {
  const std::string before = "terms = [\"Redis\"]\n\n[meta]\nlast_analyzed_count = 100\n";
  // A hint without its required field: valid TOML that still can't be read as user terms.
  const std::string unparsable = "[[hints]]\nraw = \"no correct\"\n";
  struct Case {
    const char* name;
    std::string file;
    int history;
    FakeReply reply;
    bool signed_in;
    std::string warn;
  } cases[] = {
      {"service error", before, 60, {.status = 500, .body = "boom"}, true,
       "learn: analysis failed: learn: polish http 500 Internal Server Error body=boom"},
      {"signed out", before, 60, {}, false, "learn: analysis failed: learn: 未登录，跳过分析"},
      {"no history", before, 0, {}, true, "learn: analysis failed: no records to analyze"},
      {"term file does not parse", unparsable, 60, {.body = reply_with(R"({"new_terms":["X"]})")}, true,
       "learn: analysis failed: user_terms.toml exists but cannot be read or parsed, left unchanged: read user_terms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so both logs are emptied for each. Otherwise the counts below
    // would include earlier cases.
    logs.clear();
    svc.clear_log();
    svc.reply("POST", "/api/polish", c.reply);
    if (c.signed_in)
      session = AuthSession{kToken, "openid", "nick", ""};
    else
      session.reset();
    test::write_file(terms_file, c.file);
    if (c.history)
      write_history(c.history);
    else
      fs::remove(history_file);
    state->LEARN_RUNNING.store(true);
    // For the unparsable file the terms passed in can't be relied on, so the run itself has to
    // notice the state of the file and refuse to overwrite it.
    run(run_learn_task(load_learn_terms(terms_file), 60, ctx()));
    EXPECT_FALSE(state->LEARN_RUNNING.load());
    // The file must be the same byte for byte, including the old count, whatever step failed.
    EXPECT_EQ(test::read_file(terms_file), c.file);
    EXPECT_EQ(backups(), 0u);
    EXPECT_TRUE(requests("PUT", "/api/user-terms").empty());
    // Asked only when an answer could be kept.
    EXPECT_EQ(requests("POST", "/api/polish").size(), c.signed_in && c.history && c.file == before ? 1u : 0u);
    auto warned = logs.find(" WARN quill_talk::learn: " + c.warn);
    EXPECT_EQ(warned.size(), 1u);
    EXPECT_TRUE(logs.find("analysis done").empty());
  }
}

// The history has no size limit: the run reads its last 200 records from
// the end of the file, and a window beyond the read cap is an error of its own.
TEST_F(LearnService, TheWindowIsReadFromTheEndOfALongHistory) {
  svc.reply("POST", "/api/polish", {.body = reply_with("{}")});
  // 60,000 dictations of some 320 bytes each: 19 MB.
  const std::string pad(240, 'x');
  std::string text;
  for (int i = 0; i < 60'000; ++i)
    text += fmt::format(R"({{"ts":"2025-03-01T14:32:05+08:00","raw":"第 {} 条 {}","polished":"第 {} 条","engine":"sherpa"}})", i, pad, i) + "\n";
  ASSERT_GT(text.size(), 19'000'000u);
  test::write_file(history_file, text);
  run(run_learn_task(UserTerms{}, 60'000, ctx()));
  ASSERT_EQ(logs.find(" INFO quill_talk::learn: learn: analysis done, user_terms.toml updated\n").size(), 1u)
      << fmt::format("{}", fmt::join(logs.find("analysis failed"), "\n"));
  auto user = analysis_message();
  // The search text spans the heading and the first record, which proves that 59800 comes first:
  // 60,000 less 200. The next check ties 59999 to the end of the list in the same way.
  EXPECT_NE(user.find("最近 200 条记录（每行 engine | raw | polished）：\nengine=sherpa | raw=第 59800 条 "), std::string::npos);
  EXPECT_NE(user.find("| polished=第 59999 条\n\n请输出"), std::string::npos);
  EXPECT_EQ(user.find("第 59799 条"), std::string::npos);
  EXPECT_NE(test::read_file(terms_file).find("last_analyzed_count = 60000\n"), std::string::npos);

  // One record larger than the cap: the run says so and asks nothing.
  logs.clear();
  svc.clear_log();
  // The raw text alone is as long as the cap, so this last record with its keys and quotes exceeds
  // it, and no window containing it fits.
  test::write_file(history_file, text + R"({"raw":")" + std::string(kLearnHistoryReadCap, 'y') + R"(","polished":"p"})" + "\n");
  run(run_learn_task(UserTerms{}, 60'001, ctx()));
  EXPECT_EQ(logs.find(" WARN quill_talk::learn: learn: analysis failed: the last 200 records of history.jsonl take "
                      "more than 16777216 bytes\n").size(),
            1u);
  EXPECT_TRUE(requests("POST", "/api/polish").empty());
}

TEST_F(LearnService, FirstRunCreatesTheFileAndLaterRunsBackItUp) {
  write_history(3);
  svc.reply("POST", "/api/polish", {.body = reply_with("{}")});
  run(run_learn_task(UserTerms{}, 3, ctx()));
  ASSERT_TRUE(fs::exists(terms_file));
  // There was no file before this run, so there was nothing to back up.
  EXPECT_EQ(backups(), 0u);
  auto first = test::read_file(terms_file);
  EXPECT_NE(first.find("terms = [\n]\n\n[meta]\nlast_analyzed_count = 3\n"), std::string::npos);
  // Nothing new: still rewritten with the new count, and pushed.
  run(run_learn_task(load_learn_terms(terms_file), 53, ctx()));
  // The count is the number handed to the run, 53, and not the three records in the history.
  EXPECT_EQ(load_learn_terms(terms_file).meta.last_analyzed_count, 53u);
  EXPECT_EQ(backups(), 1u);
  // The capture isn't cleared between the two runs, and both found nothing new, so the same line
  // appears twice.
  EXPECT_EQ(logs.find("learn: terms +0 (total 0), hints +0 (total 0)").size(), 2u);
}

}  // namespace
}  // namespace quill
