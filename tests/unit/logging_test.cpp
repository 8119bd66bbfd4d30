/*
 * Checks which records a filter lets through, how a record becomes one line of text, and how the
 * queue passes lines to a writer thread. The filter and format tests run without that thread. The
 * queue tests start a logger whose sink stores lines in a vector, push ready-made lines and drain
 * the logger before they read the vector, since the sink runs apart from the pushing threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <thread>

#include "logging.h"

using namespace quill::log;

namespace {

// An unset variable, one that is not UTF-8 and one with an invalid part all fall back to the
// default, which passes `quill_talk` from Info on. A target covers itself and what follows it
// after `::`, so `quill_talkx` is not covered. The more specific target decides: with
// `quill_talk=info,quill_talk::audio=error` a warning of `quill_talk::audio` is refused.
TEST(LogFilter, EnvironmentFallbacks) {
  struct Case {
    const char* env;  // nullptr = unset
    Level level;
    const char* target;
    bool allowed;
  } cases[] = {
      {nullptr, Level::Info, "quill_talk", true},
      {nullptr, Level::Info, "quill_talk::engine", true},
      {nullptr, Level::Debug, "quill_talk::hook", false},
      {nullptr, Level::Info, "quill_talkx", false},
      {nullptr, Level::Error, "other", false},
      {"quill_talk=debug", Level::Debug, "quill_talk::hook", true},
      {"quill_talk=debug", Level::Trace, "quill_talk::hook", false},
      {"quill_talk=debug,bogus=loud", Level::Debug, "quill_talk::hook", false},  // invalid as a whole
      {"quill_talk=debug,bogus=loud", Level::Info, "quill_talk", true},
      {"", Level::Error, "quill_talk", false},  // set but empty: nothing passes
      {",,", Level::Error, "quill_talk", false},
      {"warn,quill_talk::engine=trace", Level::Trace, "quill_talk::engine", true},
      {"warn,quill_talk::engine=trace", Level::Info, "quill_talk", false},
      {"warn,quill_talk::engine=trace", Level::Warn, "other", true},
      {"quill_talk=off", Level::Error, "quill_talk", false},
      {"quill_talk=info,quill_talk::audio=error", Level::Warn, "quill_talk::audio", false},
      {"\xff", Level::Info, "quill_talk", true},  // not UTF-8: default
  };
  for (const auto& c : cases) {
    auto filter = filter_from_env(c.env);
    EXPECT_EQ(filter_allows(filter, c.level, c.target), c.allowed)
        << (c.env ? c.env : "<unset>") << " " << c.target << " " << static_cast<int>(c.level);
    // A logger with that filter lets the same records through.
    Logger logger([](const std::string&) {}, filter);
    // `enabled` needs only the filter, so this logger is not started and its empty sink does
    // nothing.
    EXPECT_EQ(logger.enabled(c.level, c.target), c.allowed)
        << (c.env ? c.env : "<unset>") << " " << c.target << " " << static_cast<int>(c.level);
  }
}

TEST(LogFormat, LineLayout) {
  using namespace std::chrono;
  auto when = sys_days{year{2025} / 3 / 1} + hours{8} + minutes{15} + seconds{30} + microseconds{123456};
  EXPECT_EQ(format_line(when, Level::Info, "quill_talk", "boot app=v0.6.3"),
            "2025-03-01T08:15:30.123456Z  INFO quill_talk: boot app=v0.6.3\n");
  EXPECT_EQ(format_line(when, Level::Warn, "quill_talk::engine", "x"),
            "2025-03-01T08:15:30.123456Z  WARN quill_talk::engine: x\n");
  // The stamp takes 27 characters: 10 for the date, `T`, 15 for the time and `Z`. The next seven
  // are a space, the level padded on the left to five, and a space, which is why INFO and WARN
  // follow two spaces.
  EXPECT_EQ(format_line(when, Level::Error, "t", "m").substr(27, 7), " ERROR ");
  EXPECT_EQ(format_line(when, Level::Debug, "t", "m").substr(27, 7), " DEBUG ");
  EXPECT_EQ(format_line(when, Level::Trace, "t", "m").substr(27, 7), " TRACE ");
}

// Successive records of one thread, within a second, across seconds and
// before 1970: each line carries its own time.
TEST(LogFormat, TimeStampsOfSuccessiveRecords) {
  using namespace std::chrono;
  const sys_days day{year{2025} / 3 / 1};
  struct Case {
    // Times before 1970 are negative, so the seconds must round down: half a second before the
    // epoch is second -1 plus 500,000 microseconds and prints as 23:59:59.500000.
    system_clock::time_point when;
    const char* stamp;
  } cases[] = {
      {day + hours{8} + minutes{15} + seconds{30} + microseconds{123456}, "2025-03-01T08:15:30.123456Z"},
      {day + hours{8} + minutes{15} + seconds{30} + microseconds{1}, "2025-03-01T08:15:30.000001Z"},
      {day + hours{8} + minutes{15} + seconds{31} + microseconds{999999}, "2025-03-01T08:15:31.999999Z"},
      {day - microseconds{1}, "2025-02-28T23:59:59.999999Z"},
      {sys_days{year{1969} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{500},
       "1969-12-31T23:59:59.500000Z"},
      {day + hours{8} + minutes{15} + seconds{30}, "2025-03-01T08:15:30.000000Z"},
  };
  // The order of the rows matters. The first two share a second and the last returns to it after
  // other days, so a date or second wrongly kept from an earlier record would show.
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(c.when, Level::Info, "t", "m"), std::string(c.stamp) + "  INFO t: m\n");
    EXPECT_EQ(utc_timestamp(c.when), c.stamp);
  }
}

TEST(LogFormat, ControlCharactersAndNonUtf8AreEscaped) {
  using namespace std::chrono;
  auto when = sys_days{year{2025} / 3 / 1};
  struct Case {
    // A `std::string` can hold the zero byte of one row; that row passes its length of 8, as the
    // text would otherwise end after `nul`.
    std::string message;
    std::string logged;
  } cases[] = {
      {"F8\n2025-03-01T00:00:00.000000Z ERROR quill_talk: forged", "F8\\n2025-03-01T00:00:00.000000Z ERROR quill_talk: forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"next\xC2\x85line \xC2\x9b", "next\\u{85}line \\u{9b}"},  // C1 controls NEL and CSI
      {"bad \xff\xC3 end", "bad \\xff\\xc3 end"},
      {"中文 é \xEF\xBF\xBD \\ 'q'", "中文 é \xEF\xBF\xBD \\ 'q'"},  // kept as it is
  };
  for (const auto& c : cases) {
    std::string line = format_line(when, Level::Info, "quill_talk", c.message);
    EXPECT_EQ(line, "2025-03-01T00:00:00.000000Z  INFO quill_talk: " + c.logged + "\n");
    // The only line feed is the closing one, so text inside a message cannot start a line that
    // looks like a record of its own.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  }
  EXPECT_EQ(format_line(when, Level::Warn, "x\ny", "m"), "2025-03-01T00:00:00.000000Z  WARN x\\ny: m\n");
}

TEST(LogQueue, FullQueueDropsNewestWithoutWaiting) {
  // The mutexes and the vector are declared before the logger, so they outlive it and the sink
  // that refers to them.
  std::mutex gate;
  gate.lock();  // the writer blocks on the first line
  std::vector<std::string> written;
  std::mutex wmu;
  Logger logger(
      [&](const std::string& line) {
        std::lock_guard g(gate);
        std::lock_guard w(wmu);
        written.push_back(line);
      },
      {{"", Level::Trace}}, 4);
  ASSERT_TRUE(logger.start());
  logger.push("first\n");
  // Give the writer time to take the first line and block in the sink.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 10; ++i) logger.push("line " + std::to_string(i) + "\n");
  EXPECT_EQ(logger.dropped(), 6u);
  // The gate must open before the drain, which would otherwise wait for a writer that cannot move
  // on.
  gate.unlock();
  logger.drain_for_tests();
  std::lock_guard w(wmu);
  ASSERT_EQ(written.size(), 5u);
  EXPECT_EQ(written[0], "first\n");
  EXPECT_EQ(written[1], "line 0\n");
  EXPECT_EQ(written[4], "line 3\n");
}

TEST(LogQueue, LinesOfManyThreadsNeverInterleave) {
  std::vector<std::string> written;
  // The sink takes no lock because the pushing threads do not call it and the vector is read only
  // after the drain. The default capacity has to hold the 4 * 500 lines, as a dropped one would
  // lower the count.
  Logger logger([&](const std::string& l) { written.push_back(l); }, {{"", Level::Trace}});
  ASSERT_TRUE(logger.start());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) logger.push(fmt::format("thread {} line {}\n", t, i));
    });
  for (auto& th : threads) th.join();
  logger.drain_for_tests();
  ASSERT_EQ(written.size(), 2000u);
  std::regex re("thread ([0-3]) line ([0-9]+)\n");
  // Each thread's lines are written in the order it logged them.
  int next[4] = {0, 0, 0, 0};
  for (const auto& l : written) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, re)) << l;
    int t = std::stoi(m[1].str());
    EXPECT_EQ(std::stoi(m[2].str()), next[t]) << l;
    next[t] = std::stoi(m[2].str()) + 1;
  }
}

}  // namespace
