// The cloud recogniser: its WebSocket address, the paths of begin, feed,
// partial and finish that need no server, and whole streams against the fake
// service's WebSocket.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include "asr/volcano.h"
#include "asr/volcano_codec.h"
#include "auth.h"
#include "fakes/fake_service.h"
#include "fakes/log_capture.h"
#include "test_util.h"

using namespace quill;

namespace {

TEST(VolcanoEndpoint, HostPortAndTargetFromTheServiceAddress) {
  struct Case {
    std::string base, token;
    std::string host, port, host_header, target;
  };
  const Case cases[] = {
      {"https://api.example.com", "abc", "api.example.com", "443", "api.example.com", "/api/asr/volcano?token=abc"},
      {"https://127.0.0.1:8443", "t", "127.0.0.1", "8443", "127.0.0.1:8443", "/api/asr/volcano?token=t"},
      {"HTTPS://Host:443/", "t", "Host", "443", "Host", "/api/asr/volcano?token=t"},
      {"https://h.example/prefix/", "t", "h.example", "443", "h.example", "/prefix/api/asr/volcano?token=t"},
      {"https://[::1]:9000", "t", "::1", "9000", "[::1]:9000", "/api/asr/volcano?token=t"},
      // The token is data in the query, never part of the address's syntax.
      {"https://h", "a b&c=d/e?f#g%h+i~j.k_l-m", "h", "443", "h",
       "/api/asr/volcano?token=a%20b%26c%3Dd%2Fe%3Ff%23g%25h%2Bi~j.k_l-m"},
      {"https://h", "令牌\r\n", "h", "443", "h", "/api/asr/volcano?token=%E4%BB%A4%E7%89%8C%0D%0A"},
      {"https://h", "", "h", "443", "h", "/api/asr/volcano?token="},
  };
  for (const auto& c : cases) {
    auto ep = volcano_endpoint(c.base, c.token);
    ASSERT_TRUE(ep) << c.base << ": " << ep.error().chain();
    EXPECT_EQ(ep->host, c.host) << c.base;
    EXPECT_EQ(ep->port, c.port) << c.base;
    EXPECT_EQ(ep->host_header, c.host_header) << c.base;
    EXPECT_EQ(ep->target, c.target) << c.base;
  }
}

TEST(VolcanoEndpoint, AddressesThatAreNotHttpsHostPortAreRefused) {
  const char* bad[] = {
      "",           "api.example.com", "http://h",     "wss://h",     "https://",  "https://:443",
      "https://h:", "https://h:0",     "https://h:65536", "https://h:8x", "https://u@h", "https://h?x=1",
      "https://h#f", "https://[::1",   "https://[::1]x", "https://h h",
  };
  for (const char* b : bad) {
    auto ep = volcano_endpoint(b, "secret-token");
    ASSERT_FALSE(ep) << b;
    EXPECT_EQ(ep.error().chain().find("secret-token"), std::string::npos) << b;
  }
}

struct VolcanoNoServer : ::testing::Test {
  static void SetUpTestSuite() { runtime = std::move(*Runtime::build(2)); }
  static void TearDownTestSuite() { runtime.reset(); }
  static std::unique_ptr<Runtime> runtime;

  Result<std::string> finish(Asr& asr) {
    return asio::co_spawn(runtime->executor(), asr.finish(*runtime), asio::use_future).get();
  }
};
std::unique_ptr<Runtime> VolcanoNoServer::runtime;

TEST_F(VolcanoNoServer, FinishWithoutBeginAndASecondFinishFail) {
  auto auth = std::make_shared<AuthClient>("https://127.0.0.1:1", nullptr, std::nullopt);
  VolcanoAsr asr(auth);
  EXPECT_EQ(asr.name(), "volcano");
  EXPECT_EQ(asr.partial(), "");
  asr.feed(std::vector<float>(1600, 0.1f));  // no utterance: dropped without effect

  auto first = finish(asr);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().chain(), "no active volcano session");

  ASSERT_TRUE(asr.begin());
  auto signed_out = finish(asr);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().chain(), "volcano: 未登录，无法获取 session_token");
  auto second = finish(asr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain(), "no active volcano session");
}

TEST_F(VolcanoNoServer, BeginFailsWhileTheSessionSlotIsHeld) {
  VolcanoAsr asr(std::make_shared<AuthClient>("https://127.0.0.1:1", nullptr, std::nullopt));
  {
    auto held = asr.hold_session_slot();
    ASSERT_TRUE(held);
    auto b = asr.begin();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().chain(), "session lock busy in begin");
  }
  // The failed begin left nothing to finish.
  auto r = finish(asr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "no active volcano session");
}

TEST_F(VolcanoNoServer, ConstructionLogsReady) {
  test::LogCapture::get().clear();
  VolcanoAsr asr(nullptr);
  auto lines = test::LogCapture::get().find("VolcanoAsr ready");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO quill_talk::asr::volcano: VolcanoAsr ready (proxy mode, no client-side keys)"),
            std::string::npos)
      << lines[0];
}

}  // namespace

// --- streams against the fake service ----------------------------------------

namespace {

using test::FakeService;
using test::WsAction;
using test::WsMessage;
using test::WsScript;
using volcano::Bytes;

constexpr auto kBound = std::chrono::seconds(30);  // generous: only failures wait this long

bool eventually(const std::function<bool()>& cond) { return test::wait_until(cond, kBound); }

// One client frame as the service received it, its payload decompressed.
struct ClientFrame {
  std::uint8_t head[4]{};
  std::int32_t sequence = 0;
  std::uint32_t size = 0;
  std::size_t length = 0;
  Bytes payload;
};

ClientFrame read_client_frame(const WsMessage& m) {
  ClientFrame f;
  EXPECT_TRUE(m.binary);
  EXPECT_GE(m.data.size(), 12u);
  if (m.data.size() < 12) return f;
  auto u = [&](size_t i) { return static_cast<std::uint8_t>(m.data[i]); };
  for (int i = 0; i < 4; ++i) f.head[i] = u(i);
  auto be = [&](size_t at) { return (std::uint32_t{u(at)} << 24) | (u(at + 1) << 16) | (u(at + 2) << 8) | u(at + 3); };
  f.sequence = static_cast<std::int32_t>(be(4));
  f.size = be(8);
  f.length = m.data.size();
  EXPECT_EQ(f.size, m.data.size() - 12);
  Bytes body(m.data.begin() + 12, m.data.end());
  if (!body.empty()) {
    auto inflated = volcano::gunzip_payload(body);
    f.payload = std::move(inflated.bytes);
  }
  return f;
}

// The samples of the i-th fed chunk (from 1): 100 ms of one level each, so
// every chunk's PCM differs from the others.
std::vector<float> chunk_samples(int i) { return std::vector<float>(1600, 0.01f * static_cast<float>(i)); }

// 100 ms of noise: its frame does not compress, so such chunks fill the
// connection's buffers quickly.
std::vector<float> noise_samples(std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> out(1600);
  for (auto& x : out) x = d(rng);
  return out;
}

std::string result_json(const std::string& text) { return R"({"result":{"text":")" + text + R"("}})"; }

bool is_last_frame(const WsMessage& m) {
  return m.binary && m.data.size() >= 2 && (static_cast<unsigned char>(m.data[1]) & 0x2);
}

// An error frame of the recogniser protocol: code, size, plain message.
std::string error_frame(std::uint32_t code, const std::string& msg) {
  std::string f = {'\x11', '\xF0', '\x10', '\x00'};
  for (std::uint32_t v : {code, static_cast<std::uint32_t>(msg.size())})
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>((v >> s) & 0xFF));
  return f + msg;
}

constexpr const char* kToken = "vs-token-7Qz/+ &=%";

struct VolcanoStream : ::testing::Test {
  static void SetUpTestSuite() { runtime = std::move(*Runtime::build(2)); }
  static void TearDownTestSuite() { runtime.reset(); }
  static std::unique_ptr<Runtime> runtime;

  void SetUp() override {
    test::SecretWatch::get().watch(kToken);
    test::LogCapture::get().clear();
  }

  // An account client that trusts `svc`'s CA (or only the system's, when
  // `trust` is false) and holds a session unless `signed_in` is false.
  static std::shared_ptr<AuthClient> account(const FakeService& svc, bool signed_in = true, bool trust = true) {
    HttpClientOptions o;
    if (trust) o.extra_ca_file = svc.ca_file();
    auto http = HttpClient::build(o);
    EXPECT_TRUE(http);
    std::optional<AuthSession> s;
    if (signed_in) s = AuthSession{kToken, "openid-1", "nick", ""};
    return std::make_shared<AuthClient>(svc.base_url(), *http, s);
  }

  static Result<std::string> finish(Asr& asr) {
    auto f = asio::co_spawn(runtime->executor(), asr.finish(*runtime), asio::use_future);
    if (f.wait_for(kBound) != std::future_status::ready) return fail("test: finish did not return");
    return f.get();
  }

  static std::vector<WsMessage> ws_messages(const FakeService& svc) {
    for (const auto& r : svc.requests())
      if (r.websocket) return r.ws_messages;
    return {};
  }
};
std::unique_ptr<Runtime> VolcanoStream::runtime;

struct StreamCase {
  const char* name;
  std::function<WsScript()> script;
  int chunks = 0;
  // Before the stop: wait until `partial` shows this text, and until a log line holds this.
  std::string wait_partial;
  std::string wait_log;
  VolcanoTimings timings{std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::seconds(5)};
  std::optional<std::string> text;  // the final text; nothing: `finish` fails with `error`
  std::string error;
  std::vector<std::int32_t> sequences;  // audio frames the service got, after the init frame
  // The client sent a Close message (not checked where the service closes:
  // the client then answers the service's Close).
  std::optional<bool> client_close = false;
  std::vector<std::string> logs;        // lines that must be in the log
};

// Answers the last frame with `actions`.
std::function<WsScript()> on_last(std::function<std::vector<WsAction>()> actions, std::vector<WsAction> open = {}) {
  return [=] {
    WsScript s;
    s.on_open = open;
    s.on_message = [actions](const WsMessage& m, size_t) {
      return is_last_frame(m) ? actions() : std::vector<WsAction>{};
    };
    return s;
  };
}

TEST_F(VolcanoStream, SessionsAgainstTheService) {
  auto final_text = [](std::string t) {
    return [t] { return std::vector<WsAction>{WsAction::send(FakeService::result_frame(result_json(t), true, 9))}; };
  };
  const std::string partial_frame = FakeService::result_frame(result_json("你好"), false, 2);
  const StreamCase cases[] = {
      {.name = "partial then final text",
       .script = on_last(final_text("你好，世界。"), {WsAction::send(partial_frame)}),
       .chunks = 2,
       .wait_partial = "你好",
       .text = "你好，世界。",
       .sequences = {2, -3},
       .logs = {"INFO quill_talk::asr::volcano: volcano ws connected via proxy (request_id=",
                "volcano send last frame seq=-3 payload_len=3200",
                "volcano got last package, final='你好，世界。'"}},
      {.name = "an empty text and a last package without text keep the earlier text",
       .script = on_last([] {
         return std::vector<WsAction>{WsAction::send(FakeService::result_frame(result_json(""), false, 3)),
                                      WsAction::send(FakeService::result_frame(R"({"other":1})", true, 4))};
       }, {WsAction::send(partial_frame)}),
       .chunks = 1,
       .wait_partial = "你好",
       .text = "你好",
       .sequences = {-2},
       .logs = {"volcano got last package, final='你好'"}},
      {.name = "no audio",
       .script = on_last(final_text("")),
       .text = "",
       .sequences = {-2},
       .logs = {"volcano send last frame seq=-2 payload_len=0"}},
      {.name = "one chunk goes out only as the last frame",
       .script = on_last(final_text("一")),
       .chunks = 1,
       .text = "一",
       .sequences = {-2},
       .logs = {"volcano send last frame seq=-2 payload_len=3200"}},
      {.name = "four chunks",
       .script = on_last(final_text("四")),
       .chunks = 4,
       .text = "四",
       .sequences = {2, 3, 4, -5},
       .logs = {"volcano send last frame seq=-5 payload_len=3200"}},
      {.name = "an error frame",
       .script = on_last([] { return std::vector<WsAction>{WsAction::send(error_frame(45000001, "bad audio"))}; }),
       .chunks = 2,
       .error = "volcano err code=45000001: bad audio",
       .sequences = {2, -3}},
      {.name = "a close before the stop",
       .script = [] {
         WsScript s;
         s.on_message = [](const WsMessage&, size_t i) {
           return i == 0 ? std::vector<WsAction>{WsAction::close(1000)} : std::vector<WsAction>{};
         };
         return s;
       },
       .wait_log = "volcano ws closed: ",
       .error = "ws closed before finish",
       .client_close = std::nullopt,
       .logs = {"volcano ws closed: Some(CloseFrame { code: 1000, reason: \"\" })"}},
      {.name = "a close after the stop keeps the last text",
       .script = on_last([] { return std::vector<WsAction>{WsAction::close(1000)}; }, {WsAction::send(partial_frame)}),
       .chunks = 1,
       .wait_partial = "你好",
       .text = "你好",
       .sequences = {-2},
       .client_close = std::nullopt,
       .logs = {"volcano ws closed: "}},
      {.name = "the connection dropped after the stop keeps the last text",
       .script = on_last([] { return std::vector<WsAction>{WsAction::drop()}; }, {WsAction::send(partial_frame)}),
       .wait_partial = "你好",
       .text = "你好",
       .sequences = {-2}},
      {.name = "the deadline after the last frame ends with the last text and a Close",
       .script = on_last([] { return std::vector<WsAction>{}; }, {WsAction::send(partial_frame)}),
       .chunks = 1,
       .wait_partial = "你好",
       .timings = {std::chrono::milliseconds(50), std::chrono::seconds(60), std::chrono::seconds(5)},
       .text = "你好",
       .sequences = {-2},
       .client_close = true,
       .logs = {"WARN quill_talk::asr::volcano: volcano deadline 3s elapsed, return last_text='你好'"}},
      {.name = "finish gives up on a silent stream",
       .script = on_last([] { return std::vector<WsAction>{}; }),
       .chunks = 1,
       .wait_log = "volcano ws connected via proxy",
       .timings = {std::chrono::seconds(60), std::chrono::milliseconds(50), std::chrono::seconds(5)},
       .error = "volcano finish timeout (5s) — server 未回 last package"},
      {.name = "an upgrade refused by the service",
       .script = [] { return WsScript{.refuse_status = 401}; },
       .chunks = 1,
       .error = "ws connect (proxy): HTTP error: 401 Unauthorized"},
      {.name = "a slow connect loses no audio fed before the stop",
       .script = [final_text] {
         auto s = on_last(final_text("慢"))();
         s.upgrade_delay = std::chrono::milliseconds(300);
         return s;
       },
       .chunks = 4,
       .text = "慢",
       .sequences = {2, 3, 4, -5}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture::get().clear();
    FakeService svc;
    svc.websocket("/api/asr/volcano", c.script());
    VolcanoAsr asr(account(svc), c.timings);

    ASSERT_TRUE(asr.begin());
    EXPECT_EQ(asr.partial(), "");
    for (int i = 1; i <= c.chunks; ++i) asr.feed(chunk_samples(i));
    if (!c.wait_partial.empty()) {
      EXPECT_TRUE(eventually([&] { return asr.partial() == c.wait_partial; }));
    }
    if (!c.wait_log.empty()) {
      EXPECT_TRUE(eventually([&] { return !test::LogCapture::get().find(c.wait_log).empty(); }));
    }

    auto r = finish(asr);
    if (c.text) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(*r, *c.text);
      if (!c.text->empty()) {
        EXPECT_EQ(asr.partial(), *c.text);
      }
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().chain(), c.error);
    }

    // What the service received: the address, the init frame, then the audio frames.
    EXPECT_TRUE(svc.wait_for_requests(1, kBound));
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/api/asr/volcano");
    EXPECT_EQ(reqs[0].query, "token=vs-token-7Qz%2F%2B%20%26%3D%25");
    EXPECT_FALSE(reqs[0].header("x-session-token"));
    if (c.client_close == true) {
      EXPECT_TRUE(svc.wait_until([](const auto& log) { return log[0].ws_closed_by_client; }, kBound));
    }
    std::vector<WsMessage> got;
    if (!c.sequences.empty() || c.text) {
      EXPECT_TRUE(svc.wait_until(
          [&](const auto& log) { return log[0].ws_messages.size() >= c.sequences.size() + 1; }, kBound));
      got = ws_messages(svc);
      ASSERT_EQ(got.size(), c.sequences.size() + 1);
      auto init = read_client_frame(got[0]);
      EXPECT_EQ(Bytes(init.head, init.head + 4), (Bytes{0x11, 0x11, 0x11, 0x00}));
      EXPECT_EQ(init.sequence, 1);
      auto j = nlohmann::json::parse(init.payload.begin(), init.payload.end());
      EXPECT_EQ(j["audio"], nlohmann::json::parse(R"({"bits":16,"channel":1,"codec":"raw","format":"pcm","rate":16000})"));
      EXPECT_EQ(j["request"], nlohmann::json::parse(R"({"enable_punc":true,"model_name":"bigmodel","show_utterances":true})"));
    }
    std::vector<std::int32_t> seqs;
    for (size_t i = 1; i < got.size(); ++i) {
      auto f = read_client_frame(got[i]);
      seqs.push_back(f.sequence);
      EXPECT_EQ(f.head[1], f.sequence < 0 ? 0x23 : 0x21);
      size_t chunk = static_cast<size_t>(std::abs(f.sequence)) - 1;  // frame 2 carries chunk 1
      Bytes want = chunk <= static_cast<size_t>(c.chunks) ? volcano::pcm16_from_samples(chunk_samples(static_cast<int>(chunk)))
                                                          : Bytes{};
      EXPECT_EQ(f.payload, want) << "frame " << f.sequence;
      if (want.empty()) {
        EXPECT_EQ(f.length, 12u);
      }
    }
    EXPECT_EQ(seqs, c.sequences);
    if (c.client_close == false) {
      EXPECT_FALSE(svc.requests()[0].ws_closed_by_client);
    }
    for (const auto& line : c.logs) EXPECT_FALSE(test::LogCapture::get().find(line).empty()) << line;
  }
}

TEST_F(VolcanoStream, SignedOutFailsAtOnceWithoutConnecting) {
  FakeService svc;
  VolcanoAsr asr(account(svc, /*signed_in=*/false));
  ASSERT_TRUE(asr.begin());
  asr.feed(chunk_samples(1));
  auto r = finish(asr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "volcano: 未登录，无法获取 session_token");
  EXPECT_EQ(svc.connections(), 0u);
}

TEST_F(VolcanoStream, AnUntrustedCertificateEndsTheStreamBeforeAnythingIsSent) {
  FakeService svc({.own_ca = true});
  VolcanoAsr asr(account(svc, true, /*trust=*/false));
  ASSERT_TRUE(asr.begin());
  asr.feed(chunk_samples(1));
  auto r = finish(asr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().rfind("ws connect (proxy): TLS handshake: ", 0), 0u) << r.error().chain();
  EXPECT_NE(r.error().chain().find("certificate verify failed"), std::string::npos) << r.error().chain();
  EXPECT_EQ(svc.handshakes(), 0u);
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(VolcanoStream, EachStreamSendsAFreshUidThatIsNotItsRequestId) {
  FakeService svc;  // the default script answers the last frame
  VolcanoAsr asr(account(svc));
  std::vector<std::string> uids;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(asr.begin());
    auto r = finish(asr);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, "fake transcript");
  }
  ASSERT_TRUE(svc.wait_until([](const auto& log) { return log.size() == 2 && log[1].ws_messages.size() == 2; }));
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto connected = test::LogCapture::get().find("volcano ws connected via proxy (request_id=");
  ASSERT_EQ(connected.size(), 2u);
  for (const auto& req : svc.requests()) {
    auto init = read_client_frame(req.ws_messages.at(0));
    auto uid = nlohmann::json::parse(init.payload.begin(), init.payload.end())["user"]["uid"].get<std::string>();
    EXPECT_TRUE(std::regex_match(uid, v4)) << uid;
    for (const auto& line : connected) EXPECT_EQ(line.find(uid), std::string::npos) << line;
    uids.push_back(uid);
  }
  EXPECT_NE(uids[0], uids[1]);
}

TEST_F(VolcanoStream, AChunkFedWhileFinishHoldsTheSlotIsDropped) {
  FakeService svc;
  VolcanoAsr asr(account(svc));
  ASSERT_TRUE(asr.begin());
  {
    auto held = asr.hold_session_slot();
    ASSERT_TRUE(held);
    asr.feed(chunk_samples(1));
  }
  auto r = finish(asr);
  ASSERT_TRUE(r) << r.error().chain();
  asr.feed(chunk_samples(2));  // after finish: nothing to feed
  auto got = ws_messages(svc);
  ASSERT_EQ(got.size(), 2u);
  auto last = read_client_frame(got[1]);
  EXPECT_EQ(last.sequence, -2);
  EXPECT_EQ(last.length, 12u);
}

// A stream replaced by a newer `begin` may still get text from its server;
// the partial text stays the newer stream's.
TEST_F(VolcanoStream, AnAbandonedStreamNoLongerWritesThePartialText) {
  FakeService svc;
  auto opened = std::make_shared<std::atomic<int>>(0);
  WsScript s;
  // The first stream's text comes late, after the second stream's.
  s.on_message = [opened](const WsMessage& m, size_t i) -> std::vector<WsAction> {
    if (is_last_frame(m)) return {WsAction::send(FakeService::result_frame(result_json("新的，完"), true))};
    if (i != 0) return {};
    int n = ++*opened;
    if (n != 1) return {WsAction::send(FakeService::result_frame(result_json("新的"), false))};
    // The old stream's text, then a frame without text: once the client has
    // read that one, it has handled the text before it.
    return {WsAction::send(FakeService::result_frame(result_json("旧的"), false), std::chrono::milliseconds(400)),
            WsAction::send(FakeService::result_frame(result_json(""), false))};
  };
  svc.websocket("/api/asr/volcano", s);
  // The abandoned stream lives on until its (long) deadline.
  VolcanoAsr asr(account(svc), {std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::seconds(5)});
  ASSERT_TRUE(asr.begin());
  ASSERT_TRUE(svc.wait_until([](const auto& log) { return !log.empty() && !log[0].ws_messages.empty(); }));
  ASSERT_TRUE(asr.begin());  // abandons the first stream
  // Both streams' texts and the old stream's empty frame have been read; the
  // new stream's text may still be on its way into the partial text.
  ASSERT_TRUE(eventually([&] { return test::LogCapture::get().find("volcano recv ").size() >= 3; }));
  EXPECT_TRUE(eventually([&] { return asr.partial() == "新的"; })) << asr.partial();
  auto r = finish(asr);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, "新的，完");
}

// Each way a stream can fail once it is up ends `finish` with its own error,
// without waiting for any limit. A stream that fails before the release is
// let to notice it (its connection closes) before the release, so the
// outcome does not depend on which of the two it sees first.
TEST_F(VolcanoStream, AStreamThatFailsEndsWithItsError) {
  using namespace std::chrono_literals;
  // Answers the first audio frame (message 1; message 0 is the init frame).
  auto on_audio = [](std::vector<WsAction> acts) {
    return [acts] {
      WsScript s;
      s.on_message = [acts](const WsMessage&, size_t i) { return i == 1 ? acts : std::vector<WsAction>{}; };
      return s;
    };
  };
  struct FailCase {
    const char* name;
    std::function<WsScript()> script;
    int noise_chunks = 0;  // fed after the first two chunks, to fill the connection
    bool fails_before_stop = true;
    std::chrono::milliseconds send_timeout = 60s;
    std::string error;
    std::string warn;  // a WARN line the failure writes
  };
  const FailCase cases[] = {
      {.name = "the service closes before the last frame",
       .script = on_audio({WsAction::close(1011)}),
       .error = "ws closed before finish"},
      {.name = "the connection ends before the last frame",
       .script = on_audio({WsAction::drop()}),
       .error = "ws stream ended"},
      {.name = "a receive error after the last frame",
       .script = on_last([] { return std::vector<WsAction>{WsAction::reset()}; }),
       .fails_before_stop = false,
       .error = "ws recv err: Connection reset by peer"},
      {.name = "bytes that are not WebSocket frames after the handshake",
       .script = [] { return WsScript{.on_open = {WsAction::raw("\xff\x7f garbage, not a frame")}}; },
       // The client answers with a Close and ends TLS; the service's own
       // Close then arrives after the client's close_notify.
       .error = "ws recv err: application data after close notify (SSL routines)"},
      {.name = "a message that is not a server frame",
       .script = [] { return WsScript{.on_open = {WsAction::send(std::string("\x11\xf0\x10\x00" "ab", 6))}}; },
       .error = "err frame too short (2 bytes)"},
      {.name = "a send fails mid-stream: the service stops reading",
       .script = on_audio({WsAction::stall()}),
       .noise_chunks = 3000,
       .send_timeout = 50ms,
       .error = "ws recv err: a frame was not sent within 50 ms",
       .warn = "WARN quill_talk::asr::volcano: volcano ws send chunk err: Connection timed out"},
  };
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture::get().clear();
    FakeService svc;
    svc.websocket("/api/asr/volcano", c.script());
    // No limit but the case's send limit may end these streams.
    VolcanoAsr asr(account(svc), {.deadline = 60s, .finish_timeout = 60s, .close_wait = 5s, .send_timeout = c.send_timeout});
    ASSERT_TRUE(asr.begin());
    asr.feed(chunk_samples(1));
    asr.feed(chunk_samples(2));  // sends the first audio frame
    for (int i = 0; i < c.noise_chunks; ++i) asr.feed(noise_samples(rng));
    ASSERT_TRUE(svc.wait_until([](const auto& log) { return !log.empty(); }, kBound));
    if (c.fails_before_stop) {
      EXPECT_TRUE(eventually([&] { return svc.client_sockets().empty(); })) << "the stream did not end by itself";
    }
    if (!c.warn.empty()) {
      EXPECT_EQ(test::LogCapture::get().find(c.warn).size(), 1u) << c.warn;
    }

    auto r = finish(asr);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().chain(), c.error);
  }
}

// A service that never completes the connection, or jams it, holds nothing
// once the recogniser has let go of the stream: a release gives up on it
// after its limit, a newer press abandons it, and either closes its socket.
TEST_F(VolcanoStream, StreamsThatNeverCompleteLeaveNoSocketOpen) {
  using namespace std::chrono_literals;
  struct Hang {
    const char* name;
    std::function<void(FakeService&)> setup;
  };
  const Hang hangs[] = {
      {"the TLS handshake is never answered", [](FakeService& svc) { svc.hold_tls(true); }},
      {"the upgrade is never answered",
       [](FakeService& svc) { svc.websocket("/api/asr/volcano", WsScript{.upgrade_delay = 24h}); }},
      {"pings flood in and nothing is read",
       [](FakeService& svc) { svc.websocket("/api/asr/volcano", WsScript{.flood_pings = true}); }},
  };
  // Short limits, except the send limit: a jammed send alone must not free the stream.
  const VolcanoTimings limits{.deadline = 20ms, .finish_timeout = 20ms, .close_wait = 20ms, .send_timeout = 1h};
  std::mt19937 rng(11);
  for (const auto& h : hangs) {
    SCOPED_TRACE(h.name);
    FakeService svc;
    h.setup(svc);
    VolcanoAsr asr(account(svc), limits);
    // Ten dictations of 20 s of audio; every other one is abandoned by the next press.
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(asr.begin());
      ASSERT_TRUE(eventually([&] { return svc.connections() == static_cast<size_t>(i) + 1; }));
      for (int c = 0; c < 200; ++c) asr.feed(noise_samples(rng));
      if (i % 2 == 0) continue;
      auto r = finish(asr);
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().chain(), "volcano finish timeout (5s) — server 未回 last package");
    }
    EXPECT_TRUE(test::wait_until([&] { return svc.client_sockets().empty(); }, 10s))
        << svc.client_sockets().size() << " sockets still open";
  }
}

// Audio fed while the connection is not up waits in the stream's queue up to
// its cap; what comes beyond it is dropped, and what was kept goes out.
TEST_F(VolcanoStream, AudioWaitingForTheConnectionIsCapped) {
  using namespace std::chrono_literals;
  FakeService svc;  // the default script answers the last frame
  svc.hold_tls(true);
  const std::size_t chunk = volcano::pcm16_from_samples(chunk_samples(1)).size();
  VolcanoAsr asr(account(svc), {.deadline = 60s, .finish_timeout = 60s, .close_wait = 5s, .max_unsent_audio = 3 * chunk});
  ASSERT_TRUE(asr.begin());
  ASSERT_TRUE(eventually([&] { return svc.connections() == 1; }));
  for (int i = 1; i <= 10; ++i) asr.feed(chunk_samples(i));
  auto finishing = asio::co_spawn(runtime->executor(), asr.finish(*runtime), asio::use_future);
  svc.hold_tls(false);
  ASSERT_EQ(finishing.wait_for(kBound), std::future_status::ready);
  auto r = finishing.get();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, "fake transcript");
  auto got = ws_messages(svc);
  std::vector<std::int32_t> seqs;
  std::vector<Bytes> payloads;
  for (size_t i = 1; i < got.size(); ++i) {
    auto f = read_client_frame(got[i]);
    seqs.push_back(f.sequence);
    payloads.push_back(f.payload);
  }
  EXPECT_EQ(seqs, (std::vector<std::int32_t>{2, 3, -4}));
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(payloads[i], volcano::pcm16_from_samples(chunk_samples(static_cast<int>(i) + 1))) << "frame " << i + 2;
  }
}

}  // namespace
