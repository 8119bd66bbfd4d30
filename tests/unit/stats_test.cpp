#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

#include <ctime>

#include "stats.h"
#include "test_util.h"

using namespace quill;

namespace {

std::chrono::system_clock::time_point at(long long secs, long long nanos) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs) +
                                                                      std::chrono::nanoseconds(nanos)));
}

TEST(History, TimestampsUseLocalOffsetAndFewestDigits) {
  {
    test::ScopedEnv tz("TZ", "UTC");
    tzset();
    EXPECT_EQ(stats::local_rfc3339(at(1740816930, 0)), "2025-03-01T08:15:30Z");
    EXPECT_EQ(stats::local_rfc3339(at(1740816930, 500000000)), "2025-03-01T08:15:30.500Z");
    EXPECT_EQ(stats::local_rfc3339(at(1740816930, 123456000)), "2025-03-01T08:15:30.123456Z");
    EXPECT_EQ(stats::local_rfc3339(at(1740816930, 123456789)), "2025-03-01T08:15:30.123456789Z");
  }
#ifndef _WIN32
  // Zone names and offsets in angle brackets are read by the C library on
  // Linux; the Windows C runtime reads TZ only as name, hours and daylight name.
  {
    test::ScopedEnv tz("TZ", "Asia/Shanghai");
    tzset();
    EXPECT_EQ(stats::local_rfc3339(at(1740816930, 1000000)), "2025-03-01T16:15:30.001+08:00");
  }
  {
    test::ScopedEnv tz("TZ", "<-0330>3:30");
    tzset();
    EXPECT_EQ(stats::local_rfc3339(at(1740816930, 0)), "2025-03-01T04:45:30-03:30");
  }
#endif
  {
    test::ScopedEnv tz("TZ", "CST-8");
    tzset();
    EXPECT_EQ(stats::local_rfc3339(at(1740816930, 1000000)), "2025-03-01T16:15:30.001+08:00");
  }
  tzset();
}

TEST(History, RecordLineLayoutAndEscapes) {
  stats::Record r{"2025-03-01T08:15:30Z", "raw \"x\"", "a\nb\tc\"\\ 中文\x01", 11, 1500, "sherpa"};
  EXPECT_EQ(stats::serialize(r),
            "{\"ts\":\"2025-03-01T08:15:30Z\",\"raw\":\"raw \\\"x\\\"\",\"polished\":\"a\\nb\\tc\\\"\\\\ "
            "中文\\u0001\",\"chars\":11,\"dur_ms\":1500,\"engine\":\"sherpa\"}\n");
  auto back = stats::parse(stats::serialize(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  EXPECT_EQ(stats::make_record("x", "你好", 10, "sherpa").chars, 2u);
}

TEST(History, ParseRejectsIncompleteRecords) {
  const char* bad[] = {
      "",
      "{}",
      "{\"ts\":\"2025-03-01T08:15:30Z\",\"raw\":\"\",\"polished\":\"x\",\"chars\":1,\"dur_ms\":1}",
      "{\"ts\":\"yesterday\",\"raw\":\"\",\"polished\":\"x\",\"chars\":1,\"dur_ms\":1,\"engine\":\"s\"}",
      "{\"ts\":\"2025-03-01T08:15:30Z\",\"raw\":\"\",\"polished\":\"x\",\"chars\":-1,\"dur_ms\":1,\"engine\":\"s\"}",
      "{\"ts\":\"2025-03-01T08:15:30Z\",\"raw\":\"\",\"polished\":\"x\",\"chars\":1.5,\"dur_ms\":1,\"engine\":\"s\"}",
      "{\"ts\":\"2025-03-01T08:15:30Z\",\"raw\":null,\"polished\":\"x\",\"chars\":1,\"dur_ms\":1,\"engine\":\"s\"}",
      "{\"ts\":\"2025-03-01T08:15:30Z\",\"raw\":\"\",\"polished\":\"x\",\"chars\":1,\"dur_ms\":1,\"engine\":\"s\"",
  };
  for (const char* l : bad) EXPECT_FALSE(stats::parse(l)) << l;
}

TEST(History, AppendCreatesFolderAndAddsWholeLines) {
  test::TempDir tmp;
  auto path = tmp.path() / "a" / "b" / "history.jsonl";
  stats::Record r{"2025-03-01T08:15:30Z", "r", "p", 1, 2, "volcano"};
  ASSERT_TRUE(stats::append_to(path, r));
  ASSERT_TRUE(stats::append_to(path, r));
  EXPECT_EQ(test::read_file(path), stats::serialize(r) + stats::serialize(r));
}

#ifndef _WIN32  // a short write is made with a file size limit (rlimit), which Windows lacks
TEST(History, AFailedAppendLeavesTheFileAsItWas) {
  test::TempDir tmp;
  auto path = tmp.path() / "history.jsonl";
  stats::Record r{"2025-03-01T08:15:30Z", "raw text", "polished text", 13, 2, "volcano"};
  ASSERT_TRUE(stats::append_to(path, r));
  const std::string before = test::read_file(path);

  // A file size limit a few bytes past the end makes the next write short,
  // as a full disk does.
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = before.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto short_write = stats::append_to(path, r);
  // Past the limit even a first byte fails: the file must stay as it was too.
  small.rlim_cur = before.size();
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto no_write = stats::append_to(path, r);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  ASSERT_FALSE(short_write);
  EXPECT_EQ(short_write.error().chain(), "write record: short write");
  ASSERT_FALSE(no_write);
  EXPECT_EQ(no_write.error().outer(), "write record");
  EXPECT_EQ(test::read_file(path), before);

  // The next record starts on a line of its own and every line reads back.
  ASSERT_TRUE(stats::append_to(path, r));
  EXPECT_EQ(test::read_file(path), before + stats::serialize(r));
}
#endif

TEST(History, AppendErrorsNameTheirStep) {
  auto none = stats::append_to(std::nullopt, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().outer(), "LOCALAPPDATA unavailable");

  test::TempDir tmp;
  auto path = tmp.path() / "history.jsonl";
  std::filesystem::create_directories(path);  // a folder where the file should be
  auto open = stats::append_to(path, {});
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().outer(), "open history.jsonl");

  test::write_file(tmp.path() / "file", "x");
  auto dir = stats::append_to(tmp.path() / "file" / "sub" / "history.jsonl", {});
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().outer(), "create stats dir");
}

}  // namespace
