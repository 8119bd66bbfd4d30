// Usage statistics over history.jsonl: which lines count, local days across
// time zones and daylight saving, the characters-per-minute figure, and the
// command get_stats.
#include <gtest/gtest.h>

#include <ctime>

#include "bridge.h"
#include "commands.h"
#include "platform/local_time.h"
#include "fakes/fake_app.h"
#include "stats.h"
#include "test_util.h"

using namespace quill;
using stats::StatsSummary;
using nlohmann::json;

namespace {

// Writes history lines to a temporary file, has stats::summarize_history read them with a chosen
// current time, and compares the resulting figures; the last test takes the same route through the
// get_stats command and the real clock. Expected instants come from the calendar arithmetic of
// utc() and utc_ms(), independent of the time zone in force. What counts as today depends on the
// local zone, so a Zone has to be alive before the summary is computed. The table tests reuse one
// file, which is overwritten for each row.
std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  const sys_days day{year{y} / month{static_cast<unsigned>(mo)} / static_cast<unsigned>(d)};
  return time_point_cast<system_clock::duration>(day + hours{h} + minutes{mi} + seconds{s});
}

// The unit is that of first_record_ts: milliseconds since 1970 in UTC, negative before it.
int64_t utc_ms(int y, int mo, int d, int h, int mi, int s) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(utc(y, mo, d, h, mi, s).time_since_epoch()).count();
}

// A time zone for the scope.
struct Zone {
  test::ScopedEnv env;
  // The member env sets TZ before this body runs, so the reload sees the new zone. Without the
  // reload, the C library could go on using the zone it had read earlier.
  explicit Zone(const char* tz) : env("TZ", tz) { platform::reload_time_zone(); }
  ~Zone() { platform::reload_time_zone(); }
};

// The doubled braces are fmt's escape for literal ones. The time is inserted as it stands, so
// malformed times can be passed in, and no line feed is added: the caller decides how the line
// ends.
std::string record(std::string_view ts, uint64_t chars, uint64_t dur_ms) {
  return fmt::format(R"({{"ts":"{}","raw":"r","polished":"p","chars":{},"dur_ms":{},"engine":"sherpa"}})", ts, chars,
                     dur_ms);
}

struct StatsTest : ::testing::Test {
  test::TempDir tmp;
  // Initialised from tmp, which therefore has to be declared before it.
  std::filesystem::path file = tmp.path() / "history.jsonl";
  // Replaces the file's content, so a summary covers just this text. The default current time
  // suits tests that look at totals, the rate or the earliest record, which do not depend on
  // today.
  StatsSummary sum(const std::string& text, std::chrono::system_clock::time_point now = utc(2025, 6, 1, 12, 0, 0)) {
    test::write_file(file, text);
    return stats::summarize_history(file, now);
  }
};

TEST_F(StatsTest, WhichLinesCount) {
  Zone z("UTC0");
  const std::string ts = "2025-03-01T08:15:30Z";
  struct Row {
    // In the numeric rows, chars has to be written as a plain integer: 12.0 and 1e2 are refused
    // although their values are whole, and 18446744073709551616 is one more than a uint64_t can
    // hold. In the string rows, \xed\xa0\x80 is a surrogate encoded as UTF-8, and \x41 sits in a
    // raw literal, so the parser sees a backslash escape that JSON does not have.
    std::string line;
    // A line is taken whole or not at all. The accepted rows carry 7 characters, so a rejected
    // line that still leaked into the sums would show up in total_chars.
    bool counts;
  } rows[] = {
      {record(ts, 7, 100), true},
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"r","polished":"p","chars":7})", true},  // no dur_ms, no engine
      {R"({"chars":7,"polished":"","raw":"","ts":"2025-03-01T08:15:30+08:00"})", true},  // any order
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"r","polished":"p","chars":7,"newer":{"a":[1,2.5e3,null,true]}})", true},
      {"  \t" + record(ts, 7, 1) + " \t", true},
      {record(ts, 7, 1) + "\r", true},  // a CRLF line
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"\ud83d\ude00 \u4e2d\"\\\/\b\f\n\r\t","polished":"中文 ü","chars":7})",
       true},
      {R"({"\u0074s":"2025-03-01T08:15:30Z","raw":"r","polished":"p","chars":7})", true},  // escaped key
      {R"({"ts":"2025-03-01T08:15:30.123456789-03:30","raw":"r","polished":"p","chars":7})", true},
      {"", false},
      {"   \t", false},
      {"\xe3\x80\x80", false},  // ideographic space only
      {"not json", false},
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"r")", false},
      {"[1,2]", false},
      {"\"text\"", false},
      {"5", false},
      {"null", false},
      {record(ts, 7, 1) + record(ts, 7, 1), false},
      {record(ts, 7, 1) + " x", false},
      // a key given twice
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"r","polished":"p","chars":7,"chars":7})", false},
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"r","polished":"p","chars":7,"\u0063hars":7})", false},
      {R"({"ts":"2025-03-01T08:15:30Z","ts":"2025-03-01T08:15:30Z","raw":"r","polished":"p","chars":7})", false},
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"r","polished":"p","chars":7,"x":1,"x":1})", false},
      // required keys and their types
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"r","chars":7})", false},
      {R"({"ts":"2025-03-01T08:15:30Z","polished":"p","chars":7})", false},
      {R"({"raw":"r","polished":"p","chars":7})", false},
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"r","polished":"p"})", false},
      {R"({"ts":"2025-03-01T08:15:30Z","raw":null,"polished":"p","chars":7})", false},
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"r","polished":"p","chars":7,"engine":5})", false},
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"r","polished":"p","chars":7,"dur_ms":null})", false},
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"r","polished":"p","chars":12.0})", false},
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"r","polished":"p","chars":-1})", false},
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"r","polished":"p","chars":"7"})", false},
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"r","polished":"p","chars":1e2})", false},
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"r","polished":"p","chars":07})", false},
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"r","polished":"p","chars":18446744073709551616})", false},
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"r","polished":"p","chars":7,"dur_ms":1.5})", false},
      // times
      {record("2025-03-01T08:15:30", 7, 1), false},  // no offset
      {record("2025-03-01 08:15:30Z", 7, 1), false},
      {record("2025-02-29T08:15:30Z", 7, 1), false},  // not a leap year
      {record("2025-03-01T24:00:00Z", 7, 1), false},
      {record("2025-03-01T08:15:30+8:00", 7, 1), false},
      {record("2025-03-01T08:15:30.Z", 7, 1), false},
      {record("yesterday", 7, 1), false},
      {R"({"ts":5,"raw":"r","polished":"p","chars":7})", false},
      // strings
      {"{\"ts\":\"2025-03-01T08:15:30Z\",\"raw\":\"\xff\",\"polished\":\"p\",\"chars\":7}", false},
      {"{\"ts\":\"2025-03-01T08:15:30Z\",\"raw\":\"\xed\xa0\x80\",\"polished\":\"p\",\"chars\":7}", false},
      {"{\"ts\":\"2025-03-01T08:15:30Z\",\"raw\":\"a\tb\",\"polished\":\"p\",\"chars\":7}", false},
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"\ud800","polished":"p","chars":7})", false},
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"\x41","polished":"p","chars":7})", false},
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"r","polished":"p","chars":7,"x":[1,]})", false},
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"r","polished":"p","chars":7,"x":tru})", false},
      {R"({"ts":"2025-03-01T08:15:30Z","raw":"r","polished":"p","chars":7,})", false},
  };
  for (const auto& r : rows) {
    auto s = sum(r.line + "\n");
    EXPECT_EQ(s.total_count, r.counts ? 1u : 0u) << r.line;
    EXPECT_EQ(s.total_chars, r.counts ? 7u : 0u) << r.line;
  }
}

TEST_F(StatsTest, AFileOfGoodAndBadLines) {
  // POSIX zone strings give the offset west of Greenwich, so CST-8 is eight hours ahead of UTC.
  Zone z("CST-8");
  auto now = utc(2025, 6, 1, 4, 0, 0);  // 12:00 local
  // Three of the six lines count. The invalid UTF-8 line carries 99 characters, so accepting it
  // would raise the total from 115 to 214.
  std::string text = record("2025-06-01T09:00:00+08:00", 10, 2000) + "\n" +  //
                     "\n" +                                                  //
                     "{broken\n" +                                           //
                     "{\"ts\":\"2025-06-01T09:00:00+08:00\",\"raw\":\"\xc3\",\"polished\":\"p\",\"chars\":99}\n" +
                     record("2025-06-01T10:00:00+08:00", 5, 1000) + "\r\n" +  //
                     record("2025-05-01T10:00:00+08:00", 100, 9000);         // the last line has no line feed
  auto s = sum(text, now);
  // The rate covers the whole history, not just today: 115 characters in 2000 + 1000 + 9000 ms
  // give 115 * 60000 / 12000 = 575. The earliest record is the last line, 10:00 at +08:00, which
  // is 02:00 UTC.
  EXPECT_EQ(s, (StatsSummary{15, 2, 575, 115, 3, utc_ms(2025, 5, 1, 2, 0, 0)}));

  // The reply: six integer fields in this order.
  EXPECT_EQ(stats::to_json(s).dump(),
            R"({"today_chars":15,"today_count":2,"cpm":575,"total_chars":115,"total_count":3,"first_record_ts":)" +
                std::to_string(utc_ms(2025, 5, 1, 2, 0, 0)) + "}");

  // The two records of today alone: 15 characters in 3 s.
  EXPECT_EQ(sum(record("2025-06-01T09:00:00+08:00", 10, 2000) + "\n\nnot json\n" +
                    record("2025-06-01T10:00:00+08:00", 5, 1000) + "\n",
                now),
            (StatsSummary{15, 2, 300, 15, 2, utc_ms(2025, 6, 1, 1, 0, 0)}));

  // A line far longer than the reader's blocks.
  std::string big(300000, 'x');
  // The raw text has 300000 characters while chars says 3. Three such lines must give 9, so the
  // figure comes from the field and not from the length of the text.
  auto line = fmt::format(R"({{"ts":"2025-06-01T09:00:00+08:00","raw":"{}","polished":"p","chars":3}})", big);
  EXPECT_EQ(sum(line + "\n" + line + "\n" + line, now).today_chars, 9u);
}

TEST_F(StatsTest, NothingToReadGivesZeros) {
  // No path, a missing file and a folder in the file's place all give the zero summary rather than
  // an error.
  EXPECT_EQ(stats::summarize_history(std::nullopt, utc(2025, 1, 1, 0, 0, 0)), StatsSummary{});
  EXPECT_EQ(stats::summarize_history(tmp.path() / "missing.jsonl", utc(2025, 1, 1, 0, 0, 0)), StatsSummary{});
  EXPECT_EQ(stats::summarize_history(tmp.path(), utc(2025, 1, 1, 0, 0, 0)), StatsSummary{});  // a folder
  EXPECT_EQ(sum(""), StatsSummary{});
  EXPECT_EQ(sum("\n\n  \n"), StatsSummary{});
  // Reading must not create the file it looked for.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "missing.jsonl"));
}

TEST_F(StatsTest, TodayIsTheLocalCalendarDate) {
  // A day is bounded by local midnights, not by a fixed 24 hours. The spring day in the table runs
  // from 05:00 UTC on 9 March to 04:00 UTC on 10 March, 23 hours; the autumn day runs from 04:00
  // UTC on 2 November to 05:00 UTC on 3 November, 25 hours. A 24-hour window would wrongly take in
  // 2025-03-10T04:00:00Z and lose 2025-11-03T04:59:59Z.
  struct Row {
    const char* zone;
    std::chrono::system_clock::time_point now;
    // The date written in the text does not decide; the instant converted to local time does.
    // 2024-12-31T20:00:00-05:00 is 01:00 UTC and 09:00 at +08:00 on 1 January, so it is today
    // although it reads 31 December.
    std::string ts;
    bool today;
  } rows[] = {
      // 8 hours ahead of UTC, on the first day of a year
      {"CST-8", utc(2025, 1, 1, 4, 0, 0), "2024-12-31T20:00:00-05:00", true},  // 09:00 local
      {"CST-8", utc(2025, 1, 1, 4, 0, 0), "2024-12-31T23:30:00+08:00", false},
      {"CST-8", utc(2025, 1, 1, 4, 0, 0), "2025-01-01T00:00:00+08:00", true},  // local midnight
      {"CST-8", utc(2025, 1, 1, 4, 0, 0), "2024-12-31T23:59:59.999+08:00", false},
      {"CST-8", utc(2025, 1, 1, 4, 0, 0), "2025-01-01T23:59:59.999+08:00", true},
      {"CST-8", utc(2025, 1, 1, 4, 0, 0), "2025-01-02T00:00:00+08:00", false},  // future-dated
      {"CST-8", utc(2025, 1, 1, 4, 0, 0), "2026-01-01T10:00:00+08:00", false},
      {"CST-8", utc(2025, 1, 1, 4, 0, 0), "2024-01-01T10:00:00+08:00", false},
      {"CST-8", utc(2025, 1, 1, 4, 0, 0), "2024-12-31T16:00:00Z", true},
#ifndef _WIN32
      // Rules for the change dates in TZ are read on Linux only (the Windows C
      // runtime reads name, hours and daylight name).
      // the spring change: 02:00 EST becomes 03:00 EDT on 9 March 2025
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025, 3, 9, 16, 0, 0), "2025-03-09T00:00:00-05:00", true},
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025, 3, 9, 16, 0, 0), "2025-03-08T23:59:59-05:00", false},
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025, 3, 9, 16, 0, 0), "2025-03-09T06:59:59Z", true},  // 01:59:59 EST
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025, 3, 9, 16, 0, 0), "2025-03-09T03:30:00-04:00", true},
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025, 3, 9, 16, 0, 0), "2025-03-10T03:59:59Z", true},  // 23:59:59 EDT
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025, 3, 9, 16, 0, 0), "2025-03-10T04:00:00Z", false},
      // the autumn change: 01:00-02:00 comes twice on 2 November 2025
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025, 11, 2, 17, 0, 0), "2025-11-02T01:30:00-04:00", true},
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025, 11, 2, 17, 0, 0), "2025-11-02T01:30:00-05:00", true},
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025, 11, 2, 17, 0, 0), "2025-11-02T03:59:59Z", false},  // 23:59:59 EDT
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025, 11, 2, 17, 0, 0), "2025-11-03T04:59:59Z", true},   // 23:59:59 EST
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025, 11, 2, 17, 0, 0), "2025-11-03T05:00:00Z", false},
      // late in the local evening the UTC date is already the next day
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025, 11, 3, 4, 30, 0), "2025-11-02T12:00:00-05:00", true},
#endif
  };
  for (const auto& r : rows) {
    // Constructed before the summary is computed and alive until the end of the iteration, so each
    // row is judged in its own zone.
    Zone z(r.zone);
    auto s = sum(record(r.ts, 4, 1000) + "\n", r.now);
    // Future-dated and older records still count towards the totals; being today matters just for
    // the two figures below.
    EXPECT_EQ(s.total_count, 1u) << r.ts;
    EXPECT_EQ(s.today_count, r.today ? 1u : 0u) << r.zone << " " << r.ts;
    EXPECT_EQ(s.today_chars, r.today ? 4u : 0u) << r.zone << " " << r.ts;
  }
}

TEST_F(StatsTest, EarliestTimeAndCharactersPerMinute) {
  Zone z("UTC0");
  struct Row {
    // The rate is the sum of characters * 60000 / the sum of milliseconds, rounded to nearest: 1 *
    // 60000 / 8000 = 7.5 gives 8. A record without a duration still adds its characters, so 3 and
    // 4 characters with a single 60000 ms give 7. With no duration at all the rate is 0 instead of
    // a division by zero.
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> records;  // chars, dur_ms
    // The result is cut to 32 bits, not clamped: UINT64_MAX * 60000 leaves 4294967296 - 60000 =
    // 4294907296. In the last row the character sum wraps, UINT64_MAX + 2 = 1, and over 2 ms that
    // gives 30000.
    uint32_t cpm;
    uint64_t total_chars;
  } rows[] = {
      {{{10, 2000}, {5, 1000}}, 300, 15},
      {{{1, 8000}}, 8, 1},  // 7.5 rounds up
      {{{1, 7000}}, 9, 1},  // 8.57
      {{{3, std::nullopt}, {4, std::nullopt}}, 0, 7},  // no duration at all
      {{{3, std::nullopt}, {4, 60000}}, 7, 7},
      {{{0, 5000}}, 0, 0},
      {{{UINT64_MAX, 1}}, 4294907296u, UINT64_MAX},  // the low 32 bits
      {{{UINT64_MAX, 1}, {2, 1}}, 30000, 1},          // the sums wrap around
  };
  for (const auto& r : rows) {
    std::string text;
    // A missing duration is written by leaving the key out, because a dur_ms of null would reject
    // the line.
    for (auto [chars, dur] : r.records)
      text += dur ? record("2025-03-01T08:15:30Z", chars, *dur) + "\n"
                  : fmt::format(R"({{"ts":"2025-03-01T08:15:30Z","raw":"","polished":"","chars":{}}})", chars) + "\n";
    auto s = sum(text);
    EXPECT_EQ(s.cpm, r.cpm) << text;
    EXPECT_EQ(s.total_chars, r.total_chars) << text;
  }

  auto s = sum(record("2025-03-01T08:15:30.250+01:00", 1, 1) + "\n" + record("1969-12-31T23:59:59.5Z", 1, 1) + "\n" +
               record("2025-03-01T08:15:30Z", 1, 1) + "\n");
  // Half a second before 1970 is -500, so the comparison has to be signed. The earliest record is
  // the middle line, so neither the first nor the last line wins by position.
  EXPECT_EQ(s.first_record_ts, -500);
  s = sum(record("2025-03-01T08:15:30.250+01:00", 1, 1) + "\n" + record("2025-03-01T08:15:30Z", 1, 1) + "\n");
  // 08:15:30.250 at +01:00 is 07:15:30.250 UTC, earlier than the other record although its clock
  // time reads later. The fraction is kept to the millisecond.
  EXPECT_EQ(s.first_record_ts, utc_ms(2025, 3, 1, 7, 15, 30) + 250);
}

TEST(StatsCommand, GetStatsReadsTheHistoryOfThePerUserFolder) {
  test::TempDir tmp;
  test::ScopedDataHome data(tmp.path());
  auto app = std::make_shared<test::FakeApp>();
  // Sends one request through the dispatcher and returns the reply text. The reply is written into
  // a local that is read as soon as dispatch_command returns, so this relies on get_stats
  // answering before then.
  auto ask = [&](json args) {
    std::string got;
    CommandRequest req{"get_stats", std::move(args), "overlay", app,
                       std::make_shared<Reply>([&](std::string e) { got = std::move(e); })};
    EXPECT_TRUE(dispatch_command(req));
    return got;
  };
  EXPECT_EQ(ask(json::object()),
            R"({"ok":{"today_chars":0,"today_count":0,"cpm":0,"total_chars":0,"total_count":0,"first_record_ts":0}})");
  // Asking for statistics on a fresh profile must leave the disk untouched.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "quill-talk"));  // nothing created

  auto r = stats::make_record("raw", "你好世界", 2000, "sherpa");
  stats::append(tmp.path() / "quill-talk" / "history.jsonl", r);
  // The arguments mean nothing to this command and must not make it fail.
  auto got = json::parse(ask({{"extra", 1}, {"enable", true}}))["ok"];
  // Characters are counted, not bytes: the text is 4 characters but 12 bytes in UTF-8. With 2000
  // ms the rate is 4 * 60000 / 2000 = 120.
  EXPECT_EQ(got["today_chars"], 4);
  EXPECT_EQ(got["today_count"], 1);
  EXPECT_EQ(got["cpm"], 120);
  EXPECT_EQ(got["total_count"], 1);
  // The record was stamped by the real clock, so the expected value is taken from its own time
  // string.
  EXPECT_EQ(got["first_record_ts"], *stats::rfc3339_millis(r.ts));
}

}  // namespace
