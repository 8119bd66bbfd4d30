// The OS seam as every platform has it: appends from many writers, file
// facts, random bytes, local time and the wake pipe.
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <tuple>

#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/random.h"
#include "platform/wake_pipe.h"
#include "test_util.h"

using namespace quill;
namespace fs = std::filesystem;

namespace {

// Four writers append 200 lines each of 4000 letters and a newline, so a writer's bytes landing
// inside another's line would show as a wrong letter or a misplaced newline. The order of whole
// lines is left open.
TEST(AppendFile, WritersOfWholeLinesNeverInterleave) {
  test::TempDir tmp;
  const fs::path path = tmp.path() / "log";
  constexpr int kWriters = 4, kLines = 200;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The index is captured by value because the loop changes it while the threads run. The path
    // is shared by reference and outlives them, since they are joined below.
    writers.emplace_back([&, w] {
      // Each writer with a descriptor of its own, as separate processes have.
      auto file = platform::AppendFile::open(path);
      // A failed assertion here leaves only this lambda, not the test. The size check after the
      // join then also fails, because lines are missing.
      ASSERT_TRUE(file);
      const std::string line = std::string(4000, static_cast<char>('a' + w)) + "\n";
      for (int i = 0; i < kLines; ++i) ASSERT_TRUE(file->append(line));
    });
  }
  for (auto& t : writers) t.join();
  const std::string text = test::read_file(path);
  // 4 * 200 * 4001 = 3200800 bytes. This must hold before the loop, which reads at + 4000 without
  // a range check of its own.
  ASSERT_EQ(text.size(), size_t{kWriters} * kLines * 4001);
  for (size_t at = 0; at < text.size(); at += 4001) {
    const char c = text[at];
    ASSERT_EQ(text.compare(at, 4000, std::string(4000, c)), 0) << "line at " << at;
    ASSERT_EQ(text[at + 4000], '\n');
  }
#ifndef _WIN32  // file modes exist on Linux only
  EXPECT_EQ(test::mode_of(path), 0600u);
#endif
}

TEST(FileFacts, MissingRegularAndFolder) {
  test::TempDir tmp;
  // The result has two layers: the outer one tells whether the question could be answered, the
  // inner one whether anything is there. A missing path is an answer, not an error.
  auto missing = platform::file_info(tmp.path() / "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto below_missing = platform::file_info(tmp.path() / "none" / "x");
  ASSERT_TRUE(below_missing);
  EXPECT_FALSE(*below_missing);

  const fs::path file = tmp.path() / "f";
  test::write_file(file, "12345");
  // Thirty hours back, so that the current time reported by mistake cannot match.
  const auto when = std::chrono::system_clock::now() - std::chrono::hours(30);
  test::set_mtime(file, when.time_since_epoch());
  auto info = platform::file_info(file);
  ASSERT_TRUE(info && *info);
  EXPECT_TRUE((*info)->regular);
  EXPECT_FALSE((*info)->directory);
  EXPECT_EQ((*info)->size, 5u);
  const auto want_ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  EXPECT_EQ((*info)->mtime_ms, want_ms);

  auto dir = platform::file_info(tmp.path());
  ASSERT_TRUE(dir && *dir);
  EXPECT_TRUE((*dir)->directory);
  EXPECT_FALSE((*dir)->regular);
}

TEST(RandomBytes, FillTheBufferAndDiffer) {
  // Both start as zeros, so a call that reports success without writing would leave them equal.
  std::array<unsigned char, 64> a{}, b{};
  ASSERT_TRUE(platform::random_bytes(a));
  ASSERT_TRUE(platform::random_bytes(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(platform::random_bytes(std::span<unsigned char>()));
}

TEST(LocalTime, FollowsTheZoneSetting) {
  // One instant, 1740816930, is 08:15:30 UTC on 1 March 2025. POSIX zone strings count westward,
  // so CST-8 lies eight hours east: 16:15:30, offset +28800.
  struct Case {
    const char* tz;
    int64_t secs;
    platform::LocalTime want;
  } cases[] = {
      {"UTC0", 0, {1970, 1, 1, 0, 0, 0, 0}},
      {"CST-8", 1740816930, {2025, 3, 1, 16, 15, 30, 8 * 3600}},
#ifndef _WIN32
      // POSIX rules for daylight saving time and moments before 1970: the
      // Windows C runtime reads neither.
      {"EST5EDT,M3.2.0,M11.1.0", 1752000000, {2025, 7, 8, 14, 40, 0, -4 * 3600}},
      {"EST5EDT,M3.2.0,M11.1.0", 1740816930, {2025, 3, 1, 3, 15, 30, -5 * 3600}},
      {"UTC0", -1, {1969, 12, 31, 23, 59, 59, 0}},
#endif
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("TZ", c.tz);
    platform::reload_time_zone();
    auto got = platform::local_time(c.secs);
    ASSERT_TRUE(got) << c.tz;
    EXPECT_EQ(std::tie(got->year, got->month, got->day, got->hour, got->minute, got->second, got->utc_offset),
              std::tie(c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute, c.want.second,
                       c.want.utc_offset))
        << c.tz << " " << c.secs;
  }
  // The last ScopedEnv is gone by now, so this reads the zone again from the TZ that later tests
  // will see.
  platform::reload_time_zone();
}

TEST(WakePipe, WaitsUntilSignalledThenStaysSignalled) {
  auto pipe = platform::make_wake_pipe();
  ASSERT_TRUE(pipe);
  EXPECT_FALSE(pipe->receiver.wait_for(std::chrono::milliseconds(0)));
  std::thread sender([s = std::move(pipe->sender)]() mutable { s.signal(); });
  // Ten seconds is only an upper bound; the wait ends when the signal arrives.
  EXPECT_TRUE(pipe->receiver.wait_for(std::chrono::seconds(10)));
  sender.join();
  // The earlier wait did not use the signal up.
  EXPECT_TRUE(pipe->receiver.wait_for(std::chrono::milliseconds(0)));

  // Destroying the sender is the signal too.
  auto second = platform::make_wake_pipe();
  ASSERT_TRUE(second);
  { platform::WakeSender gone = std::move(second->sender); }
  EXPECT_TRUE(second->receiver.wait_for(std::chrono::milliseconds(0)));
}

}  // namespace
