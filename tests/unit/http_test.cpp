// The HTTP client against the fake service: trust, redirects, time-outs,
// connection reuse, header values and the token header of each endpoint.
#include "http.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "auth.h"
#include "fakes/fake_secret_store.h"
#include "fakes/fake_service.h"
#include "fakes/secret_watch.h"
#include "polish.h"
#include "service_endpoints.h"

namespace quill {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeSecretStore;
using test::FakeService;

// Adds the fake service's CA file to the options; without it a request to the service fails in the
// TLS handshake. An idle time of 0s makes the client drop its connection after a request.
HttpClientOptions trusting(const FakeService& svc, std::chrono::milliseconds timeout = 30s,
                           std::optional<std::chrono::seconds> idle = 60s) {
  HttpClientOptions o;
  o.total_timeout = timeout;
  o.idle_keep = idle;
  o.extra_ca_file = svc.ca_file();
  return o;
}

std::shared_ptr<HttpClient> client_for(const FakeService& svc, std::chrono::milliseconds timeout = 30s,
                                       std::optional<std::chrono::seconds> idle = 60s) {
  auto c = HttpClient::build(trusting(svc, timeout, idle));
  EXPECT_TRUE(c) << (c ? "" : c.error().chain());
  return *c;
}

// The presets are first compared as plain data. The account and polish clients are then built by
// the functions start-up uses, to show that the presets really reach the finished clients.
TEST(HttpClient, TheProgramsClientsHaveTheirTimeOutsAndKeepIdleConnections) {
  struct Case {
    HttpClientOptions opts;
    std::chrono::milliseconds timeout;
    std::optional<std::chrono::seconds> idle;
  } cases[] = {
      {HttpClientOptions::account(), 10s, 60s},
      {HttpClientOptions::polisher(), 5s, 60s},
      {HttpClientOptions::term_sync(), 5s, std::nullopt},
      {HttpClientOptions::learning(), 60s, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.opts.total_timeout, c.timeout);
    EXPECT_EQ(c.opts.idle_keep, c.idle);
  }
  // The clients start-up builds carry them.
  FakeSecretStore none(FakeSecretStore::Mode::Silent);
  // The path lookup fails on purpose: the account client must still be built when there is no
  // folder for the session file.
  SessionFile no_file([]() -> Result<std::filesystem::path> { return fail("no folder"); }, none);
  auto auth = build_auth_client(&no_file);
  ASSERT_TRUE(auth);
  EXPECT_EQ((*auth)->client()->options().total_timeout, 10s);
  EXPECT_EQ((*auth)->client()->options().idle_keep, 60s);
  auto polisher = Polisher::build("qwen-flash");
  ASSERT_TRUE(polisher);
  EXPECT_EQ((*polisher)->http().options().total_timeout, 5s);
  EXPECT_EQ((*polisher)->http().options().idle_keep, 60s);
}

TEST(HttpClient, SendsTheRequestAndReadsTheReply) {
  FakeService svc;
  svc.reply("PUT", "/api/user-terms", {.status = 201, .body = "{\"updated_at\":5}", .headers = {{"X-Reply", "yes"}}});
  auto c = client_for(svc);
  // The query goes out as written: %20 is neither decoded nor escaped a second time, as the logged
  // query below shows.
  auto r = c->send_blocking(HttpRequest::put(svc.url("/api/user-terms?x=%20y")).json(R"({"terms":[]})"));
  ASSERT_TRUE(r) << r.error().error.chain();
  EXPECT_EQ(r->status, 201);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->body, "{\"updated_at\":5}");
  // The service sent this header as X-Reply; the lookup ignores case.
  EXPECT_EQ(r->header("x-reply"), "yes");
  auto log = svc.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "PUT");
  EXPECT_EQ(log[0].query, "x=%20y");
  EXPECT_EQ(log[0].body, R"({"terms":[]})");
  EXPECT_EQ(log[0].header("content-type"), "application/json");
}

TEST(HttpClient, APostWithoutBodySendsNoContentType) {
  FakeService svc;
  auto c = client_for(svc);
  ASSERT_TRUE(c->send_blocking(HttpRequest::post(svc.url("/api/auth/wechat/start"))));
  auto log = svc.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].body, "");
  // The empty body is still announced with a length of 0, while a content type would describe a
  // body that is not there.
  EXPECT_EQ(log[0].header("content-length"), "0");
  EXPECT_FALSE(log[0].header("content-type"));
  // An Expect header could hold the request up while the client waits for the service's go-ahead.
  EXPECT_FALSE(log[0].header("expect"));
}

// The two services fail for different reasons. One has a certificate from a CA that the client
// does not know; the other's certificate names service.test, which is not the host in the URL.
TEST(HttpClient, RefusesAnUntrustedCertificateAndAWrongHostName) {
  FakeService trusted;
  FakeService stranger({.own_ca = true});
  FakeService other_name({.cert_names = {"service.test"}});
  auto c = client_for(trusted);  // trusts the test CA only (besides the system's)
  for (const FakeService* svc : {&stranger, &other_name}) {
    auto r = c->send_blocking(HttpRequest::get(svc->url("/api/global-terms")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpFailure::Tls) << r.error().error.chain();
    // The handshake fails before anything of the request is sent, so no header, a session token
    // included, could have reached this service.
    EXPECT_TRUE(svc->requests().empty());
  }
  // Without the extra file the test CA is not trusted either.
  HttpClientOptions plain;
  auto bare = HttpClient::build(plain);
  ASSERT_TRUE(bare);
  auto r = (*bare)->send_blocking(HttpRequest::get(trusted.url("/api/global-terms")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpFailure::Tls);
  // The same service answers a client that has the CA file, so the failure above came from the
  // missing file and not from the service.
  EXPECT_TRUE((*client_for(trusted)).send_blocking(HttpRequest::get(trusted.url("/api/global-terms"))));
}

// A bad CA file shows up when the client is built, not later as a TLS error on some request, and
// the error names the path.
TEST(HttpClient, AnUnreadableExtraCertificateFileFailsTheBuild) {
  HttpClientOptions o;
  o.extra_ca_file = "/nonexistent/ca.pem";
  auto c = HttpClient::build(o);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().chain().find("/nonexistent/ca.pem"), std::string::npos);
}

TEST(HttpClient, DoesNotFollowRedirects) {
  FakeService svc;
  svc.reply("GET", "/api/user-terms", {.status = 302, .headers = {{"Location", "/api/global-terms"}}});
  auto r = client_for(svc)->send_blocking(HttpRequest::get(svc.url("/api/user-terms")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  // The redirect comes back as an ordinary reply. Had the client followed it, the log would hold a
  // second request, for /api/global-terms.
  EXPECT_EQ(svc.requests().size(), 1u);
}

TEST(HttpClient, SpeaksOnlyHttps) {
  FakeService svc;
  // The port is the running service's own, so something is listening there. Zero connections
  // therefore mean that the client refused the scheme before connecting.
  auto r = client_for(svc)->send_blocking(HttpRequest::get("http://127.0.0.1:" + std::to_string(svc.port()) + "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(svc.connections(), 0u);
}

TEST(HttpClient, IgnoresTheSystemProxySettings) {
  FakeService svc;
  // A proxy that would refuse every connection.
  const char* vars[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // Set in both spellings, for https and for all schemes. The environment belongs to the whole
  // process, so this affects the other tests until it is undone.
  for (auto* v : vars) setenv(v, "http://127.0.0.1:9", 1);
  auto r = client_for(svc)->send_blocking(HttpRequest::get(svc.url("/api/global-terms")));
  // Undone before the ASSERT below, which leaves the test on failure and would otherwise leave the
  // variables set for later tests.
  for (auto* v : vars) unsetenv(v);
  ASSERT_TRUE(r) << r.error().error.chain();
  EXPECT_EQ(r->status, 200);
}

TEST(HttpClient, TheTotalTimeOutEndsAStalledRequest) {
  FakeService svc;
  // The delay is a hundred times the client's 300 ms, so the reply cannot arrive in time.
  svc.reply("POST", "/api/polish", {.delay = 30s});
  auto c = client_for(svc, 300ms);
  // Connected first, with a time-out of its own that a slow handshake under
  // a sanitizer cannot reach, so that the client's time-out falls on the wait
  // for the reply over the kept connection.
  ASSERT_TRUE(c->send_blocking(HttpRequest::get(svc.url("/api/global-terms")).timeout(30s)));
  auto r = c->send_blocking(HttpRequest::post(svc.url("/api/polish")).json("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpFailure::Timeout);
  EXPECT_NE(r.error().error.chain().find("timed out"), std::string::npos);
  // Two requests arrived, the GET and the stalled POST, so the time ran out while waiting for the
  // reply and not before the POST was sent.
  EXPECT_TRUE(svc.wait_for_requests(2));

  // A request's own time-out wins over the client's.
  auto slow_client = client_for(svc, 30s);
  // The client alone would wait 30 s; a time-out here shows that the request's 100 ms were used.
  auto r2 = slow_client->send_blocking(HttpRequest::post(svc.url("/api/polish")).timeout(100ms));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind, HttpFailure::Timeout);
}

// Each reply's body has a cap: a 2xx body over it (announced or not) fails
// at the cap, whether kept or handed to a sink; a body right at it is read.
TEST(HttpClient, AReplyOverItsCapFails) {
  using test::FakeStream;
  // 64 << 10 is 65536 bytes, the 64 KiB of the error text below.
  constexpr uint64_t kCap = 64 << 10;
  struct Case {
    const char* name;
    // Without a total the stream has no end. The row "announced too long" sends just 1024 bytes
    // but announces 10 GiB, so it can fail on the announced length alone.
    FakeStream stream;
    bool to_sink;
    bool fails;
  } cases[] = {
      {"endless", {}, false, true},
      {"endless to a sink", {}, true, true},
      {"announced too long", {.total = 1024, .content_length = uint64_t(10) << 30}, false, true},
      {"one byte over", {.total = kCap + 1}, false, true},
      {"right at the cap", {.total = kCap}, false, false},
      {"right at the cap to a sink", {.total = kCap, .content_length = kCap}, true, false},
  };
  FakeService svc;
  auto c = client_for(svc);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    svc.reply("GET", "/api/global-terms", {.stream = k.stream});
    uint64_t sunk = 0;
    auto req = HttpRequest::get(svc.url("/api/global-terms")).max_reply_bytes(kCap);
    // The sink adds up the sizes and returns true to ask for more; returning the sum itself would
    // mix a count with that answer.
    if (k.to_sink) req.body_sink([&](std::string_view piece, const HttpResponse&) { return sunk += piece.size(), true; });
    auto r = c->send_blocking(std::move(req));
    if (k.fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, HttpFailure::TooLarge);
      EXPECT_EQ(r.error().error.chain(), "HTTP reply too large: over the limit of 64 KiB");
      // A sink may have taken pieces before the failure, but no byte beyond the cap reaches it.
      // Rows without a sink leave this at 0.
      EXPECT_LE(sunk, kCap);
    } else {
      ASSERT_TRUE(r) << r.error().error.chain();
      // The bytes end up in the body or in the sink, not in both: together they make 65536, where
      // keeping them twice would give 131072.
      EXPECT_EQ(r->body.size() + sunk, kCap);
    }
  }
  // The client's cap holds where a request names none; the programs' clients
  // read JSON replies up to 4 MiB, the cloud term lists up to 16 MiB.
  HttpClientOptions small = trusting(svc);
  // 1000 is no multiple of 1024, so the error names the limit in bytes. The reply of 1001 bytes is
  // over it by one.
  small.max_reply_bytes = 1000;
  svc.reply("GET", "/api/global-terms", {.stream = FakeStream{.total = 1001}});
  auto r = (*HttpClient::build(small))->send_blocking(HttpRequest::get(svc.url("/api/global-terms")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.chain(), "HTTP reply too large: over the limit of 1000 bytes");
  EXPECT_EQ(HttpClientOptions::polisher().max_reply_bytes, uint64_t(4) << 20);
  EXPECT_EQ(HttpClientOptions::term_sync().max_reply_bytes, uint64_t(16) << 20);
}

// Of a reply outside 2xx only the start is read, however long it is: the
// reply is delivered with its status and the start of its body.
TEST(HttpClient, AnErrorReplyIsReadOnlyAsFarAsItsExcerptNeeds) {
  FakeService svc;
  svc.reply("POST", "/api/polish", {.status = 500, .stream = test::FakeStream{}});
  auto r = client_for(svc)->send_blocking(HttpRequest::post(svc.url("/api/polish")).json("{}"));
  // The body has no end, yet the request succeeds: for an error status the client stops reading
  // and delivers what it has, where a 2xx reply would fail with TooLarge.
  ASSERT_TRUE(r) << r.error().error.chain();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body.size(), kErrorBodyKept);
  EXPECT_TRUE(r->body_cut);
  // The excerpt says "more than" because body_cut is set: 65536 is the number of bytes kept, and
  // the full length is not known.
  EXPECT_EQ(body_excerpt(r->body, r->body_cut), std::string(kBodyExcerptChars, 'x') + "… (more than 65536 bytes)");
}

// A body that keeps coming, slowly enough to stay under its cap, still ends
// at the request's total time-out.
TEST(HttpClient, TheTotalTimeOutHoldsWhileABodyKeepsComing) {
  FakeService svc;
  // One byte every 5 ms makes about 60 bytes in the 300 ms allowed, far below any cap and with no
  // long silence, so a limit on the whole request has to end it.
  svc.reply("GET", "/api/user-terms", {.stream = test::FakeStream{.piece = "x", .pause = 5ms}});
  auto c = client_for(svc);
  ASSERT_TRUE(c->send_blocking(HttpRequest::get(svc.url("/api/global-terms"))));  // connected first
  auto r = c->send_blocking(HttpRequest::get(svc.url("/api/user-terms")).timeout(300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpFailure::Timeout) << r.error().error.chain();
}

// A value in kB from /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const std::string& field) {
  // The lines sought look like "VmRSS:   1234 kB". The colon is part of the match, so a longer
  // field name with the same beginning is not taken; stol skips the blanks before the number and
  // stops at the unit.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  // Reached when the file cannot be read or lacks the field. The test asks for a first reading
  // above 0, so it stops there instead of computing with -1.
  return -1;
}

// However much the service sends, the process's peak resident size grows by
// far less than 50 MB over what it was before the requests: the program's
// clients stop at their caps (the largest, the term lists', is 16 MiB).
TEST(HttpClient, HugeRepliesLeaveThePeakMemoryNearIdle) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory resident and add shadow memory: no measure of the program's";
#endif
  FakeService svc;
  // 128 MiB is far more than the growth allowed below, so a client that kept the whole reply would
  // fail the test.
  constexpr uint64_t kHuge = uint64_t(128) << 20;
  svc.reply("GET", "/api/user-terms", {.stream = test::FakeStream{.piece = std::string(256 << 10, 'x'), .total = kHuge}});
  svc.reply("POST", "/api/polish", {.status = 500, .stream = test::FakeStream{.piece = std::string(256 << 10, 'x'), .total = kHuge}});
  // Takes a preset by value and changes just the time-out and the CA file, so the preset's own cap
  // stays in force.
  auto with_fake = [&](HttpClientOptions o) {
    o.total_timeout = 120s;  // the caps end these requests, not a time-out
    o.extra_ca_file = svc.ca_file();
    return *HttpClient::build(o);
  };
  auto terms = with_fake(HttpClientOptions::term_sync());
  auto polisher = with_fake(HttpClientOptions::polisher());
  // Connecting now puts the memory for TLS and the connections into the first reading instead of
  // into the growth.
  ASSERT_TRUE(terms->send_blocking(HttpRequest::get(svc.url("/api/global-terms"))));  // warmed up
  ASSERT_TRUE(polisher->send_blocking(HttpRequest::get(svc.url("/api/global-terms"))));
  // Writing 5 resets the peak to the present size.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Read after the reset and before the two large requests, so the later peak minus this value is
  // the growth during them. The fake service runs in the same process, so its buffers count as
  // well.
  const long before = status_kb("VmRSS");
  ASSERT_GT(before, 0);
  auto got = terms->send_blocking(HttpRequest::get(svc.url("/api/user-terms")));
  auto refused = polisher->send_blocking(HttpRequest::post(svc.url("/api/polish")).json("{}"));
  const long peak = status_kb("VmHWM");
  // Both values are in kB, so 50 * 1000 is 50 MB. The caps of 16 MiB and 4 MiB leave room for the
  // service's buffers and the allocator.
  EXPECT_LT(peak - before, 50 * 1000) << "peak " << peak << " kB, before " << before << " kB";
  // The 2xx reply is over the 16 MiB cap and fails. The 500 below is as long, but it is delivered
  // because error replies are cut short instead of refused.
  EXPECT_FALSE(got);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
}

// Control characters and line separators come out as visible escapes, and each invalid byte in the
// sample becomes one U+FFFD. The limit counts characters while the size note counts bytes of the
// body: 800 characters of three bytes each are cut to 500, and the note says 2400 bytes.
TEST(HttpBodyExcerpt, ValidTextWithoutControlsAndShort) {
  const std::string han = "\xe6\xb1\x89";  // one character, three bytes
  struct Case {
    std::string body;
    // True when the body given is itself just the start of a longer one. The excerpt then gets its
    // "more than" note even if it is short, as the five bytes of "start" show.
    bool cut;
    std::string excerpt;
  } cases[] = {
      {"", false, ""},
      {R"({"error":"quota"})", false, R"({"error":"quota"})"},
      {"line one\r\nline two\ttab", false, "line one\\r\\nline two\\ttab"},
      {"esc \x1b[31m red \x7f del \xc2\x85 nel \xe2\x80\xa8 sep", false,
       "esc \\u{1b}[31m red \\u{7f} del \\u{85} nel \\u{2028} sep"},
      {"bad \xff\xfe bytes", false, "bad \xef\xbf\xbd\xef\xbf\xbd bytes"},
      {std::string(500, 'a'), false, std::string(500, 'a')},
      {std::string(501, 'a'), false, std::string(500, 'a') + "… (501 bytes)"},
      {[&] { std::string s; for (int i = 0; i < 800; ++i) s += han; return s; }(), false,
       [&] { std::string s; for (int i = 0; i < 500; ++i) s += han; return s + "… (2400 bytes)"; }()},
      {"start", true, "start… (more than 5 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_excerpt(c.body, c.cut), c.excerpt) << c.body.substr(0, 40);
}

// The largest unit that divides the size evenly is used: 1536 << 10 bytes would be one and a half
// MiB and is therefore given in KiB. Zero stays in bytes.
TEST(HttpBodyExcerpt, SizesAsTheErrorTextsNameThem) {
  EXPECT_EQ(size_text(4 << 20), "4 MiB");
  EXPECT_EQ(size_text(1536 << 10), "1536 KiB");
  EXPECT_EQ(size_text(1000), "1000 bytes");
  EXPECT_EQ(size_text(0), "0 bytes");
}

TEST(HttpClient, ReusesAnIdleConnection) {
  FakeService svc;
  auto c = client_for(svc);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->send_blocking(HttpRequest::get(svc.url("/api/global-terms"))));
  // Three requests in a row, one connection and one handshake: the second and third used the
  // connection that the first left open.
  EXPECT_EQ(svc.handshakes(), 1u);
  EXPECT_EQ(svc.connections(), 1u);

  FakeService other;
  // With an idle time of 0 s nothing is kept, so two requests need two handshakes.
  auto no_keep = client_for(other, 5s, 0s);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(no_keep->send_blocking(HttpRequest::get(other.url("/api/global-terms"))));
  EXPECT_EQ(other.handshakes(), 2u);
}

// A connection the client keeps is close-on-exec: a process started
// meanwhile (the web views', the URL opener, a restart) does not inherit it.
TEST(HttpClient, ItsConnectionsAreNotInheritedByChildProcesses) {
  FakeService svc;
  auto c = client_for(svc);
  ASSERT_TRUE(c->send_blocking(HttpRequest::get(svc.url("/api/global-terms"))));
  auto fds = svc.client_sockets();
  // An empty list would let the loop below pass without checking a single descriptor.
  ASSERT_FALSE(fds.empty());
  for (int fd : fds) {
    int flags = ::fcntl(fd, F_GETFD);
    // The sign is tested first because fcntl returns -1 on a closed descriptor, and -1 has all
    // bits set, FD_CLOEXEC among them.
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "descriptor " << fd;
  }
}

TEST(HttpClient, AwaitingARequestLeavesTheRuntimesWorkerFree) {
  FakeService svc;
  std::promise<void> other_task_ran;
  // Shared because the handler captures it by copy, which a plain std::future does not allow.
  auto ran = other_task_ran.get_future().share();
  svc.handler([ran](const test::LoggedRequest&) -> std::optional<FakeReply> {
    // The reply waits until the second task has run on the only worker.
    bool ok = ran.wait_for(5s) == std::future_status::ready;
    return FakeReply{.status = ok ? 200 : 500};
  });
  auto c = client_for(svc);
  // With a single worker, a send that blocked its thread would keep the second task from running.
  // The handler would then give up after 5 s and answer 500.
  auto rt = std::move(*Runtime::build(1));
  auto reply = asio::co_spawn(
      rt->executor(),
      [&]() -> Task<int> {
        auto r = co_await c->send(HttpRequest::get(svc.url("/api/global-terms")));
        co_return r ? r->status : -1;
      },
      asio::use_future);
  // The second task is posted once the request has reached the service, while its reply is still
  // held back; posted earlier, it might run before the wait has begun.
  ASSERT_TRUE(svc.wait_for_requests(1));
  asio::post(rt->executor(), [&] { other_task_ran.set_value(); });
  // 200 means that the worker was free during the wait, 500 that it was blocked, and -1 that the
  // request itself failed.
  EXPECT_EQ(reply.get(), 200);
}

// Control bytes and DEL are refused; tab and the bytes from 0x80 up are let through unchanged, and
// so is an empty value.
TEST(HttpClient, AHeaderValueWithAForbiddenByteFailsBeforeSending) {
  FakeService svc;
  auto c = client_for(svc);
  struct Case {
    // A std::string and not a char pointer, so the row with a NUL keeps what follows it; that row
    // gives its length of 5 for the same reason.
    std::string value;
    bool valid;
  } cases[] = {
      {"plain-token", true}, {"tab\there", true}, {"caf\xc3\xa9 \x80\xff", true}, {"", true},
      {"line\nfeed", false}, {"carriage\rreturn", false}, {std::string("nul\0x", 5), false},
      {"bell\x07", false},   {"unit\x1f", false},          {"del\x7f", false},    {"\x08", false},
  };
  for (const auto& k : cases) {
    svc.clear_log();
    size_t before = svc.connections();
    HttpRequest req = HttpRequest::get(svc.url("/api/user-terms"));
    add_session_token_header(req, k.value);
    auto r = c->send_blocking(req);
    if (k.valid) {
      ASSERT_TRUE(r) << r.error().error.chain();
      auto log = svc.requests();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].header("x-session-token"), k.value);
      // One header and not two: the token must not be added a second time on the way out.
      EXPECT_EQ(log[0].header_count("x-session-token"), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, HttpFailure::Build);
      // The value is a session token, so the error text, which may end up in a log, must not
      // repeat it.
      EXPECT_EQ(r.error().error.chain().find(k.value), std::string::npos) << "the error text shows the value";
      // The request is refused before the client opens a connection, so the count is unchanged and
      // the service's log stays empty.
      EXPECT_EQ(svc.connections(), before);
      EXPECT_TRUE(svc.requests().empty());
    }
  }
}

TEST(HttpClient, ARequestThatFailedToBuildKeepsItsFirstError) {
  HttpRequest req = HttpRequest::get("https://127.0.0.1/");
  req.header("X-First", "a\nb");
  add_session_token_header(req, "fine");
  // The valid header that follows does not clear the error. The first one stays, so the text
  // points at the header that caused it.
  ASSERT_TRUE(req.build_error());
  EXPECT_NE(req.build_error()->chain().find("X-First"), std::string::npos);
  EXPECT_EQ(req.headers().size(), 1u);
}

TEST(ServiceEndpoints, TheTokenGoesWithTheRequestsMadeForTheUserAndNoOther) {
  FakeService svc;
  auto c = client_for(svc);
  const std::string token = "tok-endpoint-table-7731";
  test::SecretWatch::get().watch(token);
  struct Case {
    Endpoint e;
    const char* method;
    const char* path;
    bool token;
  } cases[] = {
      {Endpoint::WechatStart, "POST", "/api/auth/wechat/start", false},
      {Endpoint::WechatPoll, "GET", "/api/auth/wechat/poll", false},
      {Endpoint::Logout, "POST", "/api/auth/logout", true},
      {Endpoint::Polish, "POST", "/api/polish", true},
      {Endpoint::GlobalTerms, "GET", "/api/global-terms", true},
      {Endpoint::UserTermsGet, "GET", "/api/user-terms", true},
      {Endpoint::UserTermsPut, "PUT", "/api/user-terms", true},
  };
  for (const auto& k : cases) {
    svc.clear_log();
    // The token is handed over for each endpoint, and service_request decides whether to send it.
    // The two WeChat rows thus show that it was left out, not that there was none to send.
    auto r = c->send_blocking(service_request(svc.base_url(), k.e, token, k.e == Endpoint::WechatPoll ? "state=a%20b" : ""));
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, 200) << k.path;
    auto log = svc.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, k.method);
    EXPECT_EQ(log[0].path, k.path);
    EXPECT_EQ(log[0].query, k.e == Endpoint::WechatPoll ? "state=a%20b" : "");
    // Counted, so that a token sent twice would be noticed as well as one that is missing or
    // misplaced.
    EXPECT_EQ(log[0].header_count("x-session-token"), k.token ? 1u : 0u) << k.path;
    if (k.token) {
      EXPECT_EQ(log[0].header("x-session-token"), token);
    }
  }
}

TEST(ServiceEndpoints, AnEmptyTokenIsSentAsAnEmptyHeader) {
  FakeService svc;
  auto r = client_for(svc)->send_blocking(service_request(svc.base_url(), Endpoint::Polish, ""));
  ASSERT_TRUE(r);
  auto log = svc.requests();
  ASSERT_EQ(log.size(), 1u);
  // The count tells an empty header from an absent one: Polish sends the header even when there is
  // no token to put in it.
  EXPECT_EQ(log[0].header_count("x-session-token"), 1u);
  EXPECT_EQ(log[0].header("x-session-token"), "");
}

// A code without a known phrase keeps its number and gets a fixed text, even within a familiar
// class: 299 is a success code and 599 a server error.
TEST(HttpStatus, CodeAndReasonPhrase) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{200, "200 OK"},         {204, "204 No Content"},
               {401, "401 Unauthorized"}, {404, "404 Not Found"},
               {418, "418 I'm a teapot"}, {429, "429 Too Many Requests"},
               {500, "500 Internal Server Error"}, {503, "503 Service Unavailable"},
               {299, "299 <unknown status code>"}, {599, "599 <unknown status code>"}};
  for (const auto& c : cases) EXPECT_EQ(status_text(c.code), c.text);
}

}  // namespace
}  // namespace quill
