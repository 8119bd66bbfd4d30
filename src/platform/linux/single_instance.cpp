// Single instance on Linux: flock on <dir>/<id>.lock, hand-over through the
// Unix socket <dir>/<id>.sock. Only connections of the same user are read.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "logging.h"

namespace quill {

namespace {

// One encoded hand-over may take up to 1 MiB; read_some drops a connection that sends more,
// without an answer.
constexpr size_t kMaxMessage = 1 << 20;
constexpr std::string_view kAck = "ok";

// Reads errno, so nothing that may change it can come between the failed call and this one.
std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// 108 bytes on Linux including the final NUL: a path of 107 bytes fits, one of 108 does not.
constexpr size_t kSunPathSize = sizeof(sockaddr_un{}.sun_path);

// 64-bit FNV-1a: names a short socket after the folder it stands for.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Creates (or checks) the folder of short sockets: a real folder of this
// user with no access for anyone else, so nobody else can put a socket there.
Status ensure_private_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(fmt::format("create {}", dir.string())));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the folder fails the S_ISDIR
  // test. Mode 0755 is refused too, since 0755 & 077 leaves 055.
  if (::lstat(dir.c_str(), &st) != 0) return fail(errno_text(fmt::format("inspect {}", dir.string())));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail(fmt::format("{} is not a private folder of this user", dir.string()));
  return {};
}

Result<sockaddr_un> socket_address(const std::filesystem::path& p) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string s = p.string();
  if (s.size() >= kSunPathSize) return fail(fmt::format("socket path too long: {}", s));
  std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
  return a;
}

// Reads until end of stream or `limit` bytes; false on error or time-out.
bool read_all(int fd, std::string& out, size_t limit, int timeout_ms) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return false;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a peer that has gone away gives an error here instead of a SIGPIPE that would
    // end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Serves hand-over connections concurrently from one thread: every socket is
// non-blocking, each connection has a deadline for its whole message, and at
// most `max_connections` are open (a new one pushes out the oldest), so slow
// or idle clients never keep a real second launch waiting.
class LinuxInstanceLock final : public InstanceLock {
 public:
  // Takes ownership of both descriptors and of the socket file. A connection limit of 0 is raised
  // to 1, because accept_pending removes the front of conns_ when the limit is reached and there
  // has to be one.
  LinuxInstanceLock(int lock_fd, int listen_fd, std::filesystem::path sock, const SingleInstanceOptions& opt)
      : lock_fd_(lock_fd),
        listen_fd_(listen_fd),
        sock_(std::move(sock)),
        serve_within_(opt.serve_within),
        max_connections_(std::max<size_t>(1, opt.max_connections)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  }
  // The byte in the pipe makes serve_handovers return; only after the join may this thread touch
  // conns_. The lock is released last: were it freed before the unlink, a new instance could bind
  // its socket and have it deleted here.
  ~LinuxInstanceLock() override {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    join_listener();
    for (auto& c : conns_) ::close(c.fd);
    ::unlink(sock_.c_str());
    ::close(listen_fd_);
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
    ::close(lock_fd_);
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Conn {
    int fd;
    // Set once at accept and not extended by arriving data, so sending slowly gains no time.
    Clock::time_point deadline;
    std::string msg;
  };

  std::string listener_unavailable() const override { return wake_[0] < 0 ? "no wake-up pipe" : ""; }
  // The listener's loop. In `fds`, slot 0 is the listening socket, slot 1 the wake-up pipe, and
  // slot i + 2 belongs to conns_[i], so conns_ must not change until the results have been read.
  void serve_handovers(const std::function<void(Handover)>& cb) override {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({listen_fd_, POLLIN, 0});
      fds.push_back({wake_[0], POLLIN, 0});
      for (auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      int timeout = -1;
      if (!conns_.empty()) {
        auto first = std::min_element(conns_.begin(), conns_.end(),
                                      [](const Conn& a, const Conn& b) { return a.deadline < b.deadline; });
        // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and poll in a busy
        // loop until the deadline. A deadline already passed is clamped to 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(first->deadline - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      int r = ::poll(fds.data(), fds.size(), timeout);
      if (r < 0 && errno != EINTR) return;
      if (r > 0 && (fds[1].revents & POLLIN)) return;  // the lock is being destroyed
      if (r < 0) continue;
      // Connections first (indices shift once new ones are accepted).
      std::vector<size_t> done;
      for (size_t i = 0; r > 0 && i < conns_.size(); ++i)
        if (fds[i + 2].revents != 0 && read_some(conns_[i], cb)) done.push_back(i);
      auto now = Clock::now();
      // The search keeps a connection that is both finished and expired from being listed, and
      // then closed, twice.
      for (size_t i = 0; i < conns_.size(); ++i)
        if (now >= conns_[i].deadline && std::find(done.begin(), done.end(), i) == done.end()) done.push_back(i);
      // Highest index first, so an erase does not shift the ones still to come: for 0 and 2, entry
      // 2 goes before entry 0.
      std::sort(done.rbegin(), done.rend());
      for (size_t i : done) {
        ::close(conns_[i].fd);
        conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (r > 0 && (fds[0].revents & POLLIN)) accept_pending();
    }
  }

  void accept_pending() {
    for (;;) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN: nothing more waiting (or a transient failure)
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      // The kernel supplies the peer's user id, so it does not depend on anything the client
      // sends.
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        QUILL_LOG_WARN("quill_talk", "single instance: refused a hand-over from another user");
        ::close(c);
        continue;
      }
      if (conns_.size() >= max_connections_) {
        ::close(conns_.front().fd);
        // New connections are appended, so the front is the oldest.
        conns_.erase(conns_.begin());
      }
      conns_.push_back({c, Clock::now() + serve_within_, {}});
    }
  }

  // Reads what is there; true when the connection is finished (message
  // served, malformed, too long or broken).
  bool read_some(Conn& c, const std::function<void(Handover)>& cb) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // EAGAIN keeps the connection open, with the part received so far in c.msg, until poll
      // reports more.
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
      // End of stream marks the message as complete; hand_over causes it with shutdown(SHUT_WR).
      if (n == 0) break;
      c.msg.append(buf, static_cast<size_t>(n));
      if (c.msg.size() > kMaxMessage) return true;
    }
    auto h = decode_handover(c.msg);
    if (!h) return true;
    // Runs on the listener thread and before the answer, so "ok" tells the sender that the
    // callback has returned. A slow callback holds up the other connections and uses up the
    // sender's answer_within.
    cb(std::move(*h));
    (void)::send(c.fd, kAck.data(), kAck.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return true;
  }

  int lock_fd_;
  int listen_fd_;
  std::filesystem::path sock_;
  std::chrono::milliseconds serve_within_;
  size_t max_connections_;
  int wake_[2] = {-1, -1};
  std::vector<Conn> conns_;  // oldest first; only the listener thread touches it
};

// The client side. Only the connect is retried, every 20 ms until connect_for is over, because the
// other instance holds its lock before its socket is listening. Once connected, a failure is final
// and the message is not sent again. Even a connect_for of zero allows one attempt.
Status hand_over(const std::filesystem::path& sock, const SingleInstanceOptions& opt, const Handover& mine) {
  auto addr = socket_address(sock);
  if (!addr) return fail(addr.error());
  auto deadline = std::chrono::steady_clock::now() + opt.connect_for;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno_text("socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        ::close(fd);
        return fail("the single-instance socket belongs to another user");
      }
      std::string ack;
      // Closing the write side tells the other instance that the message is complete; it answers
      // and closes, which ends read_all. An empty answer means the message was refused or dropped.
      bool ok = write_all(fd, encode_handover(mine)) && ::shutdown(fd, SHUT_WR) == 0 &&
                read_all(fd, ack, 64, static_cast<int>(opt.answer_within.count())) && ack == kAck;
      ::close(fd);
      if (ok) return {};
      return fail("the running instance did not take the hand-over");
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline)
      return fail("another instance is running but does not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

// Both launches have to compute the same path from the same options, so the short name is a hash
// of the folder and holds nothing random. Its length is fixed at 16 hex digits plus ".sock",
// however long opt.dir is.
std::filesystem::path instance_socket_path(const SingleInstanceOptions& opt) {
  auto normal = opt.dir / (opt.app_id + ".sock");
  if (normal.string().size() < kSunPathSize) return normal;
  return opt.short_socket_base / fmt::format("quill-talk-{}", ::getuid()) /
         fmt::format("{:016x}.sock", fnv1a(opt.dir.string()));
}

// The file lock alone decides who is first; the socket only carries the hand-over. The winner gets
// an InstanceLock that is already listening, the loser sends `mine` and gets HandedOver.
Result<std::variant<std::unique_ptr<InstanceLock>, HandedOver>> claim_single_instance(const SingleInstanceOptions& opt,
                                                                                      const Handover& mine) {
  std::error_code ec;
  // The error is not looked at here: a folder that could not be created makes the open below fail
  // with a message.
  std::filesystem::create_directories(opt.dir, ec);
  auto lock_path = opt.dir / (opt.app_id + ".lock");
  auto sock_path = instance_socket_path(opt);
  if (sock_path.parent_path() != opt.dir) {
    if (auto s = ensure_private_folder(sock_path.parent_path()); !s) return fail(s.error());
  }
  // The kernel drops the flock when the process ends, so a lock file left behind does no harm.
  // O_CLOEXEC matters because a started program that inherited the descriptor would keep the lock
  // held.
  int lfd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lfd < 0) return fail(errno_text(fmt::format("open {}", lock_path.string())));
  if (::flock(lfd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lfd);
    if (err != EWOULDBLOCK) {
      // close may have changed errno, and errno_text reads it.
      errno = err;
      return fail(errno_text(fmt::format("lock {}", lock_path.string())));
    }
    auto s = hand_over(sock_path, opt, mine);
    if (!s) return fail(s.error());
    return HandedOver{};
  }
  // From here on this process holds the lock, so a socket file found at the path is not one a
  // running lock holder is using.
  auto addr = socket_address(sock_path);
  if (!addr) {
    ::close(lfd);
    return fail(addr.error());
  }
  ::unlink(sock_path.c_str());  // left by a process that ended without cleaning up
  int sfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind creates the socket file under the umask: 0777 without 0177 leaves 0600. The umask applies
  // to the whole process, so it is put back right after.
  mode_t old = ::umask(0177);
  bool bound = sfd >= 0 && ::bind(sfd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
  ::umask(old);
  if (!bound || ::listen(sfd, SOMAXCONN) != 0) {
    // The text is built before the closes, which could overwrite errno.
    auto e = errno_text(fmt::format("listen on {}", sock_path.string()));
    if (sfd >= 0) ::close(sfd);
    ::close(lfd);
    return fail(e);
  }
  // accept4 is called until EAGAIN, so the listening socket must not block.
  ::fcntl(sfd, F_SETFL, ::fcntl(sfd, F_GETFL) | O_NONBLOCK);
  // Both descriptors now belong to the lock object, which closes them when it is destroyed.
  return std::unique_ptr<InstanceLock>(new LinuxInstanceLock(lfd, sfd, sock_path, opt));
}

}  // namespace quill
