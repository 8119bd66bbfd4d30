// Single instance: the hand-over message and a real hand-over between two
// claims of the same slot.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "single_instance.h"
#include "test_util.h"

using namespace quill;

namespace {

TEST(Handover, RoundTripsAndRefusesOtherShapes) {
  Handover h{{"/usr/bin/quill-talk", "--autostart", "日本"}, "/home/u"};
  EXPECT_EQ(*decode_handover(encode_handover(h)), h);
  for (std::string bad : {"", "[]", R"({"args":["a"]})", R"({"args":"a","cwd":"/"})", R"({"args":[1],"cwd":"/"})",
                          R"({"args":[],"cwd":3})"})
    EXPECT_FALSE(decode_handover(bad)) << bad;
}

TEST(SingleInstance, ASecondClaimHandsOverToTheFirst) {
  test::TempDir tmp;
  SingleInstanceOptions opt{tmp.path(), "app.example.test", std::chrono::milliseconds(500),
                            std::chrono::milliseconds(2000)};
  auto first = claim_single_instance(opt, {});
  ASSERT_TRUE(first) << first.error().outer();
  auto* lock = std::get_if<std::unique_ptr<InstanceLock>>(&*first);
  ASSERT_TRUE(lock);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Handover> got;
  ASSERT_TRUE((*lock)->listen([&](Handover h) {
    std::lock_guard lk(mu);
    got.push_back(std::move(h));
    cv.notify_all();
  }));

  Handover mine{{"/usr/bin/quill-talk", "--autostart"}, "/tmp/work"};
  auto second = claim_single_instance(opt, mine);
  ASSERT_TRUE(second) << second.error().outer();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  std::unique_lock lk(mu);
  cv.wait_for(lk, std::chrono::seconds(5), [&] { return !got.empty(); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], mine);
  lk.unlock();

  // Once the first lets go, the slot can be claimed again.
  first = Result<std::variant<std::unique_ptr<InstanceLock>, HandedOver>>(HandedOver{});
  auto third = claim_single_instance(opt, mine);
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceLock>>(*third));
}

TEST(SingleInstance, AFirstThatDoesNotAnswerIsAnError) {
  test::TempDir tmp;
  SingleInstanceOptions opt{tmp.path(), "app.example.test", std::chrono::milliseconds(100),
                            std::chrono::milliseconds(100)};
  auto first = claim_single_instance(opt, {});
  ASSERT_TRUE(first);
  std::filesystem::remove(tmp.path() / "app.example.test.sock");  // not listening any more
  auto second = claim_single_instance(opt, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().outer(), "another instance is running but does not answer");
}

}  // namespace
