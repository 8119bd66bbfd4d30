/*
 * Checks the side of term synchronisation that needs no service: which way to sync, how replies
 * are read, what a PUT carries and how a file's time is taken. The times are milliseconds in
 * int64_t, and 0 means "none" for the cloud copy and for the file alike. The decision takes the
 * file time and the two sync times as plain numbers, so the tables can put it exactly on its
 * limits. Replies are judged by their decoded value or by the lack of one, not by error text.
 */
#include "term_sync.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace quill {
namespace {

// The order is: cloud 0 pushes, then a file time above synced + 2000 pushes, then a cloud time
// above synced pulls, otherwise nothing happens. With synced 5000 a file at 7000 is still
// unchanged and one at 7001 is not. With synced -3000 the limit is -1000, so a file time of 1
// pushes.
TEST(TermSyncDecision, FirstRuleThatHoldsWins) {
  struct Case {
    int64_t cloud, local_mtime, synced;
    SyncDecision want;
  } cases[] = {
      {0, 0, 0, {SyncDecision::Push, "cloud empty"}},
      {0, 1000, 5000, {SyncDecision::Push, "cloud empty"}},  // even when already synchronised
      {5000, 7001, 5000, {SyncDecision::Push, "local toml changed externally"}},
      {9000, 7001, 5000, {SyncDecision::Push, "local toml changed externally"}},  // the file time wins over a newer cloud
      {5000, 7000, 5000, {SyncDecision::NoChange, {}}},                             // exactly synced + 2000
      {4000, 6000, 5000, {SyncDecision::NoChange, {}}},                             // cloud older than the last sync
      {5001, 7000, 5000, {SyncDecision::Pull, {}}},
      {100, 0, 0, {SyncDecision::Pull, {}}},  // new machine: no file
      {100, 1, -3000, {SyncDecision::Push, "local toml changed externally"}},
      {INT64_MAX - 1, INT64_MAX, INT64_MAX - 1, {SyncDecision::NoChange, {}}},  // no overflow near the top
  };
  for (auto& c : cases) {
    auto got = decide_user_sync(c.cloud, c.local_mtime, c.synced);
    EXPECT_EQ(got.kind, c.want.kind) << c.cloud << " " << c.local_mtime << " " << c.synced;
    EXPECT_EQ(got.reason, c.want.reason) << c.cloud << " " << c.local_mtime << " " << c.synced;
  }
}

// A reply may be an object or a positional array, and hints likewise. Absent trailing or named
// fields take defaults, but a hint needs both raw and correct. Unknown object keys are ignored,
// while a fifth array element, a repeated key or a wrong type fails the whole reply.
TEST(TermSyncReply, DecodesTheTermsReply) {
  struct Case {
    const char* body;
    std::optional<CloudGetResp> want;  // nothing: undecodable
  } cases[] = {
      {R"({"ok":true,"terms":["A"],"hints":[{"raw":"r","correct":"c"},{"raw":"x","correct":"y","note":"n"}],"updated_at":7,"extra":{}})",
       CloudGetResp{true, {"A"}, {{"r", "c", ""}, {"x", "y", "n"}}, 7}},
      {R"({"ok":true})", CloudGetResp{true, {}, {}, 0}},
      {R"({})", CloudGetResp{}},
      {R"({"ok":false,"terms":["A"]})", CloudGetResp{false, {"A"}, {}, 0}},
      {R"([true,["A"],[["r","c"],["x","y","n"]],9])", CloudGetResp{true, {"A"}, {{"r", "c", ""}, {"x", "y", "n"}}, 9}},
      {R"([true])", CloudGetResp{true, {}, {}, 0}},
      {R"({"ok":true,"ok":false})", std::nullopt},
      {R"({"ok":true,"hints":[{"raw":"a","raw":"b","correct":"c"}]})", std::nullopt},
      {R"({"ok":"yes"})", std::nullopt},
      {R"({"terms":[1]})", std::nullopt},
      {R"({"hints":[{"raw":"a"}]})", std::nullopt},
      {R"({"hints":[{"correct":"a"}]})", std::nullopt},
      {R"({"hints":[["a"]]})", std::nullopt},
      {R"({"updated_at":1.5})", std::nullopt},
      {R"({"updated_at":"5"})", std::nullopt},
      {R"({"updated_at":18446744073709551615})", std::nullopt},
      {R"([true,[],[],1,2])", std::nullopt},
      {R"("ok")", std::nullopt},
      {"<html>", std::nullopt},
  };
  for (auto& c : cases) {
    auto got = decode_cloud_get_resp(c.body);
    if (c.want) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().chain();
      EXPECT_EQ(*got, *c.want) << c.body;
    } else {
      EXPECT_FALSE(got) << c.body;
    }
  }
}

// An unreadable reply yields 0 and no error, because the upload itself has already been accepted.
TEST(TermSyncReply, PutReplyTime) {
  struct Case {
    const char* body;
    int64_t want;
  } cases[] = {
      {R"({"updated_at":1740810725123})", 1740810725123},
      {R"({"ok":true,"updated_at":5})", 5},
      {R"([42])", 42},
      {R"({"updated_at":-1})", -1},
      {R"({"ok":true})", 0},
      {R"({"updated_at":"5"})", 0},
      {R"({"updated_at":1,"updated_at":2})", 0},
      {"OK", 0},
      {"", 0},
  };
  for (auto& c : cases) EXPECT_EQ(decode_put_updated_at(c.body), c.want) << c.body;
}

TEST(TermSyncReply, PutBody) {
  EXPECT_EQ(user_terms_put_body({{"DeepSeek"}, {{"p t t", "PTT", ""}}, UserTermsMeta{1, "t", 2}}),
            R"({"terms":["DeepSeek"],"hints":[{"raw":"p t t","correct":"PTT","note":""}]})");
  EXPECT_EQ(user_terms_put_body({}), R"({"terms":[],"hints":[]})");
  EXPECT_EQ(user_terms_put_body({{"a\"b", "中文"}, {{"x\ny", "z", "n"}}, {}}),
            R"({"terms":["a\"b","中文"],"hints":[{"raw":"x\ny","correct":"z","note":"n"}]})");
}

TEST(TermSyncFile, ModificationTimeInMilliseconds) {
  test::TempDir dir;
  auto path = dir.path() / "user_terms.toml";
  EXPECT_EQ(file_mtime_ms(std::nullopt), 0);
  EXPECT_EQ(file_mtime_ms(path), 0);
  test::write_file(path, "terms = []\n");
  // The part below a millisecond is cut off, not rounded: 123.987654 ms at the end gives 123.
  test::set_mtime(path, std::chrono::nanoseconds(1740810725123987654));
  EXPECT_EQ(file_mtime_ms(path), 1740810725123);
  // A time before 1970 reads as 0, the same as no file.
  test::set_mtime(path, std::chrono::seconds(-10));
  EXPECT_EQ(file_mtime_ms(path), 0);
}

}  // namespace
}  // namespace quill
