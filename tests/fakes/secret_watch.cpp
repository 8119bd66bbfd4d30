// Fails the test program at its end when a watched secret showed up in a
// captured log line, an event or a reply (see secret_watch.h). The capture is
// installed by the first test that asks for it, not here: a logger running
// from the start would outlive the forked children of the death tests.
#include "fakes/secret_watch.h"

#include <gtest/gtest.h>

#include "logging.h"

namespace quill::test {
namespace {

class SecretWatchEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    if (auto* l = log::current()) l->drain_for_tests();  // lets the log writer catch up
    for (const auto& leak : SecretWatch::get().leaks()) ADD_FAILURE() << "a session token showed up in " << leak;
  }
};

[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SecretWatchEnvironment);

}  // namespace
}  // namespace quill::test
