// The fake service itself, spoken to over plain OpenSSL sockets so that its
// scripting can be trusted by the service tests built on it.
#include "fakes/fake_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace quill::test {
namespace {

// One TLS connection to 127.0.0.1, verified against `ca_file` for `host`.
class RawTls {
 public:
  // A failed TCP connect or handshake is not reported here; it only leaves ok_ false, which is the
  // outcome the certificate test asserts on.
  RawTls(uint16_t port, const std::string& ca_file, const std::string& host = "localhost") {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
    // With peer verification on, the handshake itself fails if the server's chain does not lead to
    // ca_file, so ok() reports trust and not mere reachability.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Bounds each receive to five seconds, handshake included, so a silent server makes a read
    // fail instead of hanging the test.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // This makes the certificate name part of verification, while the next call only sends the
    // name as SNI. Both must precede SSL_connect. Neither affects routing, since the socket goes
    // to loopback whatever the host.
    SSL_set1_host(ssl_, host.c_str());
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~RawTls() {
    if (ssl_) SSL_free(ssl_);
    // SSL_set_fd does not hand over ownership of the descriptor, so SSL_free leaves it open and it
    // is closed separately.
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  // A failed ASSERT_EQ returns from this function only; the calling test records the failure and
  // carries on.
  void write(const std::string& s) { ASSERT_EQ(SSL_write(ssl_, s.data(), static_cast<int>(s.size())), int(s.size())); }
  // Reads until `marker` has arrived (or the connection ends); returns all read.
  std::string read_until(std::string_view marker) {
    while (buf_.find(marker) == std::string::npos && more()) {
    }
    auto at = buf_.find(marker);
    // The marker is part of the result and anything after it stays buffered. With "A\r\n\r\nfi"
    // and a blank-line marker, the caller gets "A\r\n\r\n" and "fi" waits for the next read.
    size_t n = at == std::string::npos ? buf_.size() : at + marker.size();
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // Returns fewer than n bytes if the connection ends or times out first, so callers that index
  // into the result must check its size.
  std::string read_exact(size_t n) {
    while (buf_.size() < n && more()) {
    }
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }
  std::string read_all() {
    while (more()) {
    }
    return std::exchange(buf_, {});
  }

 private:
  // Appends one chunk to buf_. A close, an error and a timeout all return false, so the read loops
  // stop on each of them alike.
  bool more() {
    char b[4096];
    int n = SSL_read(ssl_, b, sizeof b);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  // Bytes received but not yet returned. The read methods share it, because one SSL_read may
  // deliver the end of one item and the start of the next.
  std::string buf_;
};

// One HTTP/1.1 exchange; returns the whole reply (status line, headers, body).
std::string roundtrip(const FakeService& svc, const std::string& request) {
  RawTls c(svc.port(), svc.ca_file());
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return {};
  c.write(request);
  std::string head = c.read_until("\r\n\r\n");
  // The match is case-sensitive, and 16 is the length of "Content-Length: ". std::stoul stops at
  // the carriage return. Without the header the length is 0 and only the head is returned.
  auto cl = head.find("Content-Length: ");
  size_t len = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
  return head + c.read_exact(len);
}

std::string get(const FakeService& svc, const std::string& target, const std::string& method = "GET") {
  return roundtrip(svc, method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
}

TEST(FakeService, ScriptedRepliesComeBeforeTheStandingOneAndThenTheDefault) {
  FakeService svc;
  svc.reply_once("GET", "/api/user-terms", {.status = 503, .body = "first"});
  svc.reply_once("GET", "/api/user-terms", {.status = 502, .body = "second"});
  auto r1 = get(svc, "/api/user-terms");
  auto r2 = get(svc, "/api/user-terms");
  auto r3 = get(svc, "/api/user-terms");
  // rfind with position 0 can match only at the very start, so a result of 0 means "starts with".
  EXPECT_EQ(r1.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << r1;
  EXPECT_NE(r1.find("\r\n\r\nfirst"), std::string::npos);
  EXPECT_EQ(r2.rfind("HTTP/1.1 502 ", 0), 0u) << r2;
  // Both one-time replies are used up by now, so the built-in default answers.
  EXPECT_EQ(r3.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r3;
  EXPECT_NE(r3.find(R"("updated_at":0)"), std::string::npos) << r3;

  svc.reply("GET", "/api/user-terms", {.status = 401, .body = "who", .headers = {{"X-Extra", "1"}}});
  // The reply was registered without a query, so this also shows that the query plays no part in
  // matching.
  auto r4 = get(svc, "/api/user-terms?ignored=1");
  EXPECT_EQ(r4.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << r4;
  EXPECT_NE(r4.find("X-Extra: 1\r\n"), std::string::npos) << r4;
  EXPECT_EQ(get(svc, "/nowhere").rfind("HTTP/1.1 404 ", 0), 0u);
}

TEST(FakeService, EveryServiceEndpointHasADefault) {
  FakeService svc;
  struct Case {
    const char* method;
    const char* target;
    const char* status_line;
  } cases[] = {
      {"POST", "/api/auth/wechat/start", "HTTP/1.1 200 OK"}, {"GET", "/api/auth/wechat/poll?state=s", "HTTP/1.1 200 OK"},
      {"GET", "/login.html?state=s", "HTTP/1.1 200 OK"},     {"POST", "/api/auth/logout", "HTTP/1.1 200 OK"},
      {"POST", "/api/polish", "HTTP/1.1 200 OK"},            {"GET", "/api/global-terms", "HTTP/1.1 200 OK"},
      {"GET", "/api/user-terms", "HTTP/1.1 200 OK"},         {"PUT", "/api/user-terms", "HTTP/1.1 200 OK"},
      {"GET", "/api/update/check?current=0.6.3&target=linux&arch=x86_64", "HTTP/1.1 204 No Content"},
      {"GET", "/download/quill-talk.bin", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) EXPECT_EQ(get(svc, c.target, c.method).rfind(c.status_line, 0), 0u) << c.target;
}

TEST(FakeService, LogsMethodPathRawQueryHeadersAndBody) {
  FakeService svc;
  // The header is sent twice in lower case, the second time empty. The checks below expect a
  // lookup in another case to give the first value, and the count to include both.
  roundtrip(svc,
           "PUT /api/user-terms?a=%20b&c HTTP/1.1\r\nHost: localhost\r\nx-session-token: tok\r\n"
           "x-session-token: \r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(svc.wait_for_requests(1));
  auto log = svc.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "PUT");
  EXPECT_EQ(log[0].path, "/api/user-terms");
  EXPECT_EQ(log[0].query, "a=%20b&c");
  EXPECT_EQ(log[0].body, "hello");
  EXPECT_EQ(log[0].header("X-Session-Token"), "tok");
  EXPECT_EQ(log[0].header_count("x-session-token"), 2u);
  EXPECT_FALSE(log[0].header("authorization"));
  EXPECT_EQ(svc.handshakes(), 1u);
}

TEST(FakeService, RawBytesAndClosedConnections) {
  FakeService svc;
  // The 23 bytes are 15 for the status line, 2 for the line break and 6 for "broken". There is no
  // blank line, so the reply is deliberately incomplete HTTP.
  svc.reply("GET", "/raw", {.raw = std::string("HTTP/1.1 200 OK\r\nbroken", 23)});
  svc.reply("GET", "/gone", {.close = true});
  {
    RawTls c(svc.port(), svc.ca_file());
    c.write("GET /raw HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read_all(), "HTTP/1.1 200 OK\r\nbroken");
  }
  RawTls c(svc.port(), svc.ca_file());
  c.write("GET /gone HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_all(), "");
}

TEST(FakeService, CertificateNamesAndItsOwnCa) {
  FakeService svc({.cert_names = {"service.test"}});
  // Both attempts use the same CA file, so only the host name can explain the different results.
  EXPECT_FALSE(RawTls(svc.port(), svc.ca_file(), "localhost").ok());
  EXPECT_TRUE(RawTls(svc.port(), svc.ca_file(), "service.test").ok());
  FakeService stranger({.own_ca = true});
  EXPECT_NE(stranger.ca_pem(), svc.ca_pem());
  // The host is the default "localhost" in both checks, so this one fails because of the CA alone.
  EXPECT_FALSE(RawTls(stranger.port(), svc.ca_file()).ok());
  EXPECT_TRUE(RawTls(stranger.port(), stranger.ca_file()).ok());
}

// A masked client frame (RFC 6455) with a payload under 126 bytes.
std::string client_frame(uint8_t opcode, const std::string& payload) {
  std::string f;
  // The high bit marks a final, unfragmented frame; opcode 2 gives 0x82.
  f.push_back(static_cast<char>(0x80 | opcode));
  // Here the high bit announces a mask and the low seven bits hold the length, so a 7-byte payload
  // gives 0x87.
  f.push_back(static_cast<char>(0x80 | payload.size()));
  const char mask[4] = {1, 2, 3, 4};
  f.append(mask, 4);
  // The mask repeats every four bytes: "x" (0x78) is sent as 0x79, and the same XOR restores it.
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// Reads one unmasked server frame with a payload under 126 bytes: opcode and payload.
std::pair<int, std::string> server_frame(RawTls& c) {
  auto head = c.read_exact(2);
  // -1 cannot equal a four-bit opcode, so a lost connection fails the caller's comparison.
  if (head.size() < 2) return {-1, {}};
  size_t len = static_cast<unsigned char>(head[1]) & 0x7f;
  return {static_cast<unsigned char>(head[0]) & 0x0f, c.read_exact(len)};
}

const char* kUpgrade =
    "GET /api/asr/volcano?token=a%20b HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

TEST(FakeService, RecogniserSocketAnswersTheLastAudioFrame) {
  FakeService svc;
  RawTls c(svc.port(), svc.ca_file());
  c.write(kUpgrade);
  EXPECT_EQ(c.read_until("\r\n\r\n").rfind("HTTP/1.1 101 ", 0), 0u);
  // The explicit lengths keep the trailing zero byte, at which a plain C string would end. The two
  // headers differ only in their second byte.
  std::string audio("\x11\x21\x11\x00", 4), last("\x11\x23\x11\x00", 4);
  c.write(client_frame(2, audio + "pcm"));
  c.write(client_frame(2, last));
  auto [op, payload] = server_frame(c);
  EXPECT_EQ(op, 2);
  EXPECT_EQ(payload, FakeService::result_frame(R"({"result":{"text":"fake transcript"}})", true, 2));
  // A close frame carries its status code in big-endian order: 0x03e8 is 1000, normal closure.
  c.write(client_frame(8, std::string("\x03\xe8", 2)));
  // The service notes the close in its own time, so the test waits for it before copying the log.
  ASSERT_TRUE(svc.wait_until([](auto& log) { return !log.empty() && log[0].ws_closed_by_client; }));
  auto log = svc.requests();
  EXPECT_TRUE(log[0].websocket);
  EXPECT_EQ(log[0].query, "token=a%20b");
  ASSERT_EQ(log[0].ws_messages.size(), 2u);
  EXPECT_EQ(log[0].ws_messages[0].data, audio + "pcm");
  EXPECT_TRUE(log[0].ws_messages[1].binary);
}

TEST(FakeService, ScriptedSocketSendsOnOpenAnswersAndCloses) {
  FakeService svc;
  WsScript s;
  s.on_open = {WsAction::text("hello")};
  s.on_message = [](const WsMessage& m, size_t i) {
    // The index counts messages from 0, so "x" comes back as "x0", followed by the close.
    return std::vector<WsAction>{WsAction::send(m.data + std::to_string(i)), WsAction::close(4000)};
  };
  svc.websocket("/api/asr/volcano", s);
  RawTls c(svc.port(), svc.ca_file());
  c.write(kUpgrade);
  c.read_until("\r\n\r\n");
  EXPECT_EQ(server_frame(c), std::make_pair(1, std::string("hello")));
  c.write(client_frame(2, "x"));
  EXPECT_EQ(server_frame(c), std::make_pair(2, std::string("x0")));
  // 0x0fa0 is 4000, the code given to WsAction::close.
  EXPECT_EQ(server_frame(c), std::make_pair(8, std::string("\x0f\xa0", 2)));

  WsScript refuse;
  refuse.refuse_status = 401;
  // Registering the same path again replaces the earlier script, which a new connection then
  // shows.
  svc.websocket("/api/asr/volcano", refuse);
  RawTls c2(svc.port(), svc.ca_file());
  c2.write(kUpgrade);
  EXPECT_EQ(c2.read_until("\r\n").rfind("HTTP/1.1 401 ", 0), 0u);
}

}  // namespace
}  // namespace quill::test
