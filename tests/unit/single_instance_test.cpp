// Single instance: the hand-over message and a real hand-over between two
// claims of the same slot.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <thread>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/single_instance.h"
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

// Two claims of the slot in `opt`: the second hands over to the first; once
// the first lets go, the slot can be claimed again.
void hand_over_and_claim_again(const SingleInstanceOptions& opt) {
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

TEST(SingleInstance, ASecondClaimHandsOverToTheFirst) {
  test::TempDir tmp;
  SingleInstanceOptions opt{tmp.path(), "app.example.test", std::chrono::milliseconds(500),
                            std::chrono::milliseconds(2000)};
  hand_over_and_claim_again(opt);
  EXPECT_EQ(instance_socket_path(opt), tmp.path() / "app.example.test.sock");
}

// A folder whose socket path would not fit a socket address (a long home
// without a runtime folder): the socket goes into a private folder of ours.
TEST(SingleInstance, AFolderTooLongForASocketUsesAShortPrivateOne) {
  test::TempDir tmp;
  auto deep = tmp.path() / std::string(60, 'h') / std::string(60, 'o') / ".local/share/quill-talk";
  std::filesystem::create_directories(deep);
  SingleInstanceOptions opt{deep, "app.quill-talk.vizuz", std::chrono::milliseconds(500),
                            std::chrono::milliseconds(2000)};
  opt.short_socket_base = tmp.path() / "short";
  std::filesystem::create_directories(opt.short_socket_base);
  ASSERT_GE((deep / "app.quill-talk.vizuz.sock").string().size(), 108u);
  hand_over_and_claim_again(opt);

  auto sock = instance_socket_path(opt);
  EXPECT_LT(sock.string().size(), 108u);
  EXPECT_EQ(sock.parent_path(), opt.short_socket_base / ("quill-talk-" + std::to_string(::getuid())));
  struct stat st {};
  ASSERT_EQ(::stat(sock.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Another folder gets another socket.
  auto other = opt;
  other.dir = deep / "x";
  EXPECT_NE(instance_socket_path(other), sock);
}

TEST(SingleInstance, AShortSocketFolderOthersCanEnterIsRefused) {
  test::TempDir tmp;
  auto deep = tmp.path() / std::string(120, 'h');
  std::filesystem::create_directories(deep);
  SingleInstanceOptions opt{deep, "app.quill-talk.vizuz", std::chrono::milliseconds(100),
                            std::chrono::milliseconds(100)};
  opt.short_socket_base = tmp.path();
  auto folder = tmp.path() / ("quill-talk-" + std::to_string(::getuid()));
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  auto claim = claim_single_instance(opt, {});
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().outer().find("is not a private folder of this user"), std::string::npos)
      << claim.error().outer();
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

// A first instance that records what it is handed.
struct Listening {
  test::TempDir tmp;
  SingleInstanceOptions opt;
  std::unique_ptr<InstanceLock> lock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Handover> got;

  explicit Listening(std::chrono::milliseconds serve_within, size_t max_connections = 64) {
    opt.dir = tmp.path();
    opt.app_id = "app.example.test";
    opt.connect_for = std::chrono::milliseconds(2000);
    opt.answer_within = std::chrono::milliseconds(2000);
    opt.serve_within = serve_within;
    opt.max_connections = max_connections;
    auto first = claim_single_instance(opt, {});
    lock = std::move(std::get<std::unique_ptr<InstanceLock>>(*first));
    EXPECT_TRUE(lock->listen([this](Handover h) {
      std::lock_guard lk(mu);
      got.push_back(std::move(h));
      cv.notify_all();
    }));
  }
  // A client connection that has sent `bytes` and then stays open.
  int connect_idle(std::string_view bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = (tmp.path() / "app.example.test.sock").string();
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    if (!bytes.empty()) {
      EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    return fd;
  }
};

// A real second launch gets through while other clients hold connections
// open without finishing their message, within or beyond the number the
// first serves at once.
TEST(SingleInstance, IdleAndSlowClientsDoNotBlockASecondLaunch) {
  struct Case {
    size_t max_connections;
    int idle_clients;
  } cases[] = {{64, 50}, {4, 50}};
  for (const auto& c : cases) {
    Listening first(std::chrono::milliseconds(60'000), c.max_connections);
    std::vector<int> idle;
    for (int i = 0; i < c.idle_clients; ++i) idle.push_back(first.connect_idle(i % 2 ? "{\"ar" : ""));
    Handover mine{{"/usr/bin/quill-talk"}, "/tmp/real"};
    auto second = claim_single_instance(first.opt, mine);
    ASSERT_TRUE(second) << second.error().outer() << " max " << c.max_connections;
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    std::unique_lock lk(first.mu);
    first.cv.wait_for(lk, std::chrono::seconds(5), [&] { return !first.got.empty(); });
    EXPECT_EQ(first.got, std::vector<Handover>{mine});
    lk.unlock();
    for (int fd : idle) ::close(fd);
  }
}

// A client that trickles its message is cut off at the deadline of the whole
// connection, however often it sends a byte.
TEST(SingleInstance, AConnectionEndsAtItsDeadline) {
  Listening first(std::chrono::milliseconds(150));
  int fd = first.connect_idle("{");
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::send(fd, " ", 1, MSG_NOSIGNAL) < 0) {
      closed = true;
      break;
    }
    char b;
    if (::recv(fd, &b, 1, MSG_DONTWAIT) == 0) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  ::close(fd);
  std::lock_guard lk(first.mu);
  EXPECT_TRUE(first.got.empty());
}

}  // namespace
