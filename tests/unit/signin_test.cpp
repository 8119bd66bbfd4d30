// Sign-in by QR code, its status and sign-out, through the program's command
// table, against the fake service, with a hand-moved clock for the poll.
#include "signin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bridge.h"
#include "commands.h"
#include "fakes/fake_app.h"
#include "fakes/fake_secret_store.h"
#include "fakes/fake_service.h"
#include "fakes/log_capture.h"
#include "fakes/manual_clock.h"
#include "fakes/secret_watch.h"
#include "test_util.h"

using namespace quill;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FakeReply;
using test::LoggedRequest;

namespace {

// Generous: a loaded machine under the sanitizers answers slowly.
template <class Cond>
bool eventually(Cond&& cond) {
  return test::eventually(std::forward<Cond>(cond), 20s);
}

// The reply envelope a page gets, as text (member order included).
struct Answer {
  // Guards the envelope, since the reply may come from a different thread than the one that waits.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> envelope;

  // The callback keeps a pointer to this object, so the Answer must still exist when the reply is
  // sent.
  std::shared_ptr<Reply> reply() {
    return std::make_shared<Reply>([this](std::string e) {
      std::lock_guard lk(mu);
      envelope = std::move(e);
      cv.notify_all();
    });
  }
  std::optional<std::string> wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    // The predicate is checked before sleeping, so a reply that came before the call is not
    // missed. When the limit passes, the result is empty.
    cv.wait_for(lk, limit, [&] { return envelope.has_value(); });
    return envelope;
  }
};

std::string poll_reply(std::string_view status, std::optional<std::string> token = std::nullopt) {
  json j{{"ok", true}, {"status", status}};
  // Without an argument the member is left out altogether, which is how a confirmed reply lacking
  // a token is made.
  if (token) j["token"] = *token;
  j["openid"] = "o-77";
  j["nickname"] = "李四";
  j["avatar"] = "https://a.example/77.png";
  return j.dump();
}

const std::string kToken = "sess-token-7f3a9c";

// Wires the real session file and account client to fakes for the service, secret store, clock and
// application. Commands run against the application's managed state; polls sleep on the manual
// clock, so a test moves time by hand and then waits for the request or event that follows.
struct SignIn : ::testing::Test {
  test::FakeService svc;
  test::TempDir dir;
  fs::path file = dir.path() / "auth.json";
  bool path_fails = false;
  test::FakeSecretStore secrets;
  // The path is worked out at each call, so a test can set path_fails at any time and make the
  // next access to the file fail.
  SessionFile session{[this]() -> Result<fs::path> {
                        if (path_fails) return fail("LOCALAPPDATA missing");
                        return file;
                      },
                      secrets};
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  std::shared_ptr<AuthClient> auth;
  std::shared_ptr<SignInEnv> env = std::make_shared<SignInEnv>();
  test::LogCapture& logs = test::LogCapture::get();

  SignIn() { use_client(std::nullopt); }

  // A fresh application whose account client holds `signed_in`.
  void use_client(std::optional<AuthSession> signed_in) {
    // Just the application and the client are replaced; the service, clock, session file and
    // secrets stay, so what a test saved beforehand is still there.
    app = std::make_shared<test::FakeApp>();
    HttpClientOptions o;
    o.total_timeout = 20s;
    // Lets the client accept the certificate of the fake service.
    o.extra_ca_file = svc.ca_file();
    auth = std::make_shared<AuthClient>(svc.base_url(), *HttpClient::build(o), std::move(signed_in));
    app->state().manage(auth);
    env->clock = clock;
    // A plain pointer to a fixture member, so tasks using the environment must be finished before
    // the fixture goes away; the destructor waits for them.
    env->file = &session;
    app->state().manage(env);
    // Registered again with each client, so the watch is in place before any command can handle
    // the token.
    test::SecretWatch::get().watch(kToken);
    logs.clear();
  }

  ~SignIn() override {
    // Polls still waiting are dropped; the test's tasks let go of the app.
    eventually([&] {
      // Repeated on every round, because a task may go to sleep on the clock after an earlier
      // drop. A use count of one means that just the fixture still holds the application.
      clock->drop_all();
      return app.use_count() == 1;
    });
  }

  std::string run(const std::string& name) {
    Answer a;
    CommandRequest req{name, json::object(), "panel", app, a.reply()};
    EXPECT_TRUE(dispatch_command(req));
    // The test gives up its own share of the reply before waiting, so that from here on it is not
    // the one keeping it alive.
    req.reply.reset();
    auto got = a.wait();
    EXPECT_TRUE(got) << name << " gave no answer";
    return got.value_or("");
  }

  // The reply as the page reads it, members in the order sent.
  std::string answer(const std::string& name) { return nlohmann::ordered_json::parse(run(name)).dump(); }

  // Picks the poll requests out of the service's log, so start and sign-out requests do not affect
  // the counts.
  std::vector<LoggedRequest> polls() {
    std::vector<LoggedRequest> out;
    for (auto& r : svc.requests())
      if (r.path == "/api/auth/wechat/poll") out.push_back(r);
    return out;
  }

  // Lets one wait of the poll pass and waits until the service has seen
  // the poll request that follows.
  void next_poll(std::chrono::milliseconds step = 2s) {
    // The poll must already be asleep before time moves, or its wait would be counted from the
    // later time. A failed assertion in here leaves just this helper; the calling test goes on.
    ASSERT_TRUE(clock->wait_for_sleepers(1, 20s));
    // Counted before the clock moves, since the request may arrive straight after that.
    size_t before = polls().size();
    clock->advance(step);
    ASSERT_TRUE(svc.wait_until([&](const auto&) { return polls().size() > before; }, 20s));
  }

  bool saw(const std::string& op) {
    auto ops = app->ops();
    return std::find(ops.begin(), ops.end(), op) != ops.end();
  }
  size_t count_ops(const std::string& prefix) {
    size_t n = 0;
    // Matches by prefix, so "emit " counts every event, whatever its name or payload.
    for (auto& o : app->ops()) n += o.rfind(prefix, 0) == 0;
    return n;
  }
  // After a reply that goes on polling: the poll is waiting again.
  bool ended_within_a_moment() { return !clock->wait_for_sleepers(1, 20s) || count_ops("emit ") > 0; }
  bool ended(const std::string& event) {
    // The event is matched by name without its payload; tests that care about the payload look at
    // the recorded operation.
    return eventually([&] { return count_ops("emit " + event) > 0; });
  }
};

// The answer to the default start reply of the fake service. It is compared as raw text, so the
// order of the members counts as well.
constexpr const char* kStarted =
    R"({"ok":{"state":"fake-state","appid":"fake-appid","redirect_uri":"https://127.0.0.1/callback",)"
    R"("expires_at":4102444800000}})";

TEST_F(SignIn, AConfirmedAttemptSignsInSavesClosesTheWindowAndTellsThePages) {
  EXPECT_EQ(run("auth_start_login"), kStarted);

  // The start request: a POST without body or token.
  auto log = svc.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/api/auth/wechat/start");
  EXPECT_EQ(log[0].body, "");
  EXPECT_FALSE(log[0].header("x-session-token"));

  // The login window, on the service's page.
  ASSERT_EQ(app->created.size(), 1u);
  const WindowSpec& w = app->created[0];
  EXPECT_EQ(w.label, "wechat-login");
  EXPECT_EQ(w.title, "微信扫码登录");
  EXPECT_EQ(w.width, 360);
  EXPECT_EQ(w.height, 480);
  EXPECT_EQ(w.remote_url,
            svc.base_url() + "/login.html?state=fake-state&appid=fake-appid&redirect_uri=https%3A%2F%2F127.0.0.1%2Fcallback");

  // Every 2 s a poll; "pending" goes on, "confirmed" with a token ends it.
  svc.reply_once("GET", "/api/auth/wechat/poll", {.body = poll_reply("pending")});
  svc.reply_once("GET", "/api/auth/wechat/poll", {.body = poll_reply("confirmed", kToken)});
  // Checks the length of the wait the poll asked for, which advancing the clock alone would not
  // show.
  EXPECT_TRUE(clock->wait_for_sleep_of(2s));
  next_poll();
  // False means that the poll went back to sleep and nothing was emitted, so "pending" did not end
  // the attempt.
  EXPECT_FALSE(ended_within_a_moment());
  next_poll();
  ASSERT_TRUE(ended("auth:logged_in"));

  auto p = polls();
  ASSERT_EQ(p.size(), 2u);
  for (auto& r : p) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.query, "state=fake-state");
    EXPECT_FALSE(r.header("x-session-token"));
  }
  AuthSession want{kToken, "o-77", "李四", "https://a.example/77.png"};
  EXPECT_EQ(session.load(), want);
  // The order matters: the window is asked to close before the pages hear of the sign-in. The
  // event payload holds the profile fields without the session token, and so does the status
  // answer below.
  auto ops = app->ops();
  auto close = std::find(ops.begin(), ops.end(), "request_close wechat-login");
  auto event = std::find(ops.begin(), ops.end(),
                         R"(emit auth:logged_in {"avatar":"https://a.example/77.png","nickname":"李四","openid":"o-77"})");
  ASSERT_NE(close, ops.end());
  ASSERT_NE(event, ops.end());
  EXPECT_LT(close, event);
  EXPECT_FALSE(app->window_exists("wechat-login"));
  EXPECT_EQ(answer("auth_get_status"), R"({"ok":{"openid":"o-77","nickname":"李四","avatar":"https://a.example/77.png"}})");
  EXPECT_TRUE(logs.find("quill_talk::auth").empty());
  // No sleeper is left, so the poll ended with the sign-in and did not plan another round.
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(SignIn, TheServiceSayingExpiredEndsTheAttemptSignedOut) {
  run("auth_start_login");
  // This reply stays in force for later polls too, so the count of one below comes from the
  // attempt ending and not from replies running out.
  svc.reply("GET", "/api/auth/wechat/poll", {.body = R"({"ok":true,"status":"expired"})"});
  next_poll();
  ASSERT_TRUE(ended("auth:expired"));
  EXPECT_TRUE(saw("emit auth:expired null"));
  EXPECT_TRUE(saw("request_close wechat-login"));
  EXPECT_FALSE(app->window_exists("wechat-login"));
  EXPECT_EQ(run("auth_get_status"), R"({"ok":null})");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(polls().size(), 1u);
}

TEST_F(SignIn, FailingPollsWarnOncePerCycleUntilTheLimitEndsThem) {
  svc.reply("GET", "/api/auth/wechat/poll", {.status = 500, .body = "boom"});
  run("auth_start_login");
  next_poll();
  next_poll();
  // The limit is tested before each wait: 300 s since the start still waits
  // once more.
  next_poll(296s);
  // Waits until the third failure has been handled; checking for the event any earlier could pass
  // before the poll had a chance to send it. The time is now 2 + 2 + 296 = 300 s, which is not yet
  // past the limit.
  ASSERT_TRUE(eventually([&] { return logs.find("auth poll http").size() == 3; }));
  EXPECT_FALSE(saw("emit auth:expired null"));
  next_poll();
  ASSERT_TRUE(ended("auth:expired"));
  // Polls took place at 2, 4, 300 and 302 s. The check after the last one finds the limit passed
  // and ends the attempt.
  EXPECT_EQ(polls().size(), 4u);
  auto warns = logs.find("WARN quill_talk::auth: auth poll http 500 Internal Server Error");
  EXPECT_EQ(warns.size(), 4u);
  EXPECT_EQ(logs.find("quill_talk::auth").size(), 4u);
  EXPECT_FALSE(app->window_exists("wechat-login"));
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(SignIn, AtTheLimitThePollEndsWithoutAnotherWait) {
  run("auth_start_login");
  // One jump takes the poll past the limit during its first wait. It still sends the request it
  // was waiting to send, and then ends instead of sleeping again.
  next_poll(301s);
  ASSERT_TRUE(ended("auth:expired"));
  EXPECT_EQ(polls().size(), 1u);
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(SignIn, UnreadableRepliesAndRefusalsKeepItPolling) {
  struct Case {
    FakeReply reply;
    std::string warn;  // the log line's start, or empty when nothing is logged
  };
  const std::vector<Case> cases = {
      {{.body = "not json"}, "WARN quill_talk::auth: auth poll decode: reply is not JSON"},
      {{.body = R"({"ok":true,"status":"confirmed","status":"expired"})"},
       "WARN quill_talk::auth: auth poll decode: duplicate field in reply"},
      {{.body = R"({"ok":"yes"})"}, "WARN quill_talk::auth: auth poll decode: invalid type: string, expected a boolean"},
      {{.body = R"({"ok":true,"status":null})"}, "WARN quill_talk::auth: auth poll decode: invalid type: null"},
      // A reply cut short (a connection closed before any reply would be
      // sent again by the HTTP library on a fresh connection).
      {{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"ok\":"},
       "WARN quill_talk::auth: auth poll send: HTTP request failed"},
      {{.status = 404}, "WARN quill_talk::auth: auth poll http 404 Not Found"},
      {{.body = R"({"ok":false,"status":"confirmed","token":"t-refused-1"})"}, ""},
      {{.body = R"({"status":"confirmed","token":"t-refused-2"})"}, ""},
      // Confirmed without a token is no sign-in.
      {{.body = poll_reply("confirmed")}, ""},
      {{.body = R"({"ok":true,"status":"confirmed","token":null})"}, ""},
      {{.body = R"({"ok":true,"status":"confirmed","token":""})"}, ""},
      {{.body = R"({"ok":true,"status":"waiting"})"}, ""},
  };
  // A single attempt goes through all the cases. Twelve rounds of 2 s come to 24 s, far below the
  // limit, so an end here could not be put down to time.
  run("auth_start_login");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    // Each case must account for its own log lines, so those of the case before are removed first.
    logs.clear();
    svc.reply_once("GET", "/api/auth/wechat/poll", c.reply);
    next_poll();
    ASSERT_TRUE(clock->wait_for_sleepers(1, 20s));  // polling goes on
    auto lines = logs.find("quill_talk::auth");
    if (c.warn.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.warn), std::string::npos) << lines[0];
    }
    EXPECT_EQ(run("auth_get_status"), R"({"ok":null})");
  }
  EXPECT_EQ(count_ops("emit "), 0u);
  EXPECT_TRUE(app->window_exists("wechat-login"));
  svc.reply_once("GET", "/api/auth/wechat/poll", {.body = poll_reply("confirmed", kToken)});
  // After all those replies the same attempt can still be confirmed, so none of them left it half
  // ended.
  next_poll();
  ASSERT_TRUE(ended("auth:logged_in"));
  EXPECT_EQ(session.load()->session_token, kToken);
}

TEST_F(SignIn, StartRefusalsRejectWithTheStepsText) {
  struct Case {
    FakeReply reply;
    std::string text;
  };
  // Texts that come from the service are cut before being quoted. In the last case the error has 4
  // + 1 + 5 + 600 = 610 bytes; the first 500 are kept, which are the 10 of "line", newline and
  // "break" plus 490 of the filler, and the full size is given at the end.
  const std::vector<Case> cases = {
      {{.close = true}, "post wechat/start"},
      {{.status = 404, .body = "no"}, "wechat/start http 404 Not Found"},
      {{.status = 503}, "wechat/start http 503 Service Unavailable"},
      {{.status = 599}, "wechat/start http 599 <unknown status code>"},
      {{.body = R"({"state":"s"})"}, "decode wechat/start"},
      {{.body = "<html>"}, "decode wechat/start"},
      {{.body = R"({"ok":true,"ok":true})"}, "decode wechat/start"},
      {{.body = R"({"ok":true,"state":null})"}, "decode wechat/start"},
      {{.body = R"({"ok":true,"expires_at":1.5})"}, "decode wechat/start"},
      {{.body = R"({"ok":true,"expires_at":9223372036854775808})"}, "decode wechat/start"},
      {{.body = R"([true])"}, "decode wechat/start"},
      {{.body = R"({"ok":false})"}, "wechat/start: "},
      {{.body = R"({"ok":false,"error":null})"}, "wechat/start: "},
      {{.body = R"({"ok":false,"error":"too many attempts"})"}, "wechat/start: too many attempts"},
      // The service's own words are quoted short, on one line.
      {{.body = R"({"ok":false,"error":"line\nbreak)" + std::string(600, 'x') + R"("})"},
       "wechat/start: line\\nbreak" + std::string(490, 'x') + "… (610 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    svc.reply_once("POST", "/api/auth/wechat/start", c.reply);
    // Compared as parsed JSON, so the way the text is escaped in the envelope does not matter.
    EXPECT_EQ(json::parse(run("auth_start_login")), (json{{"err", c.text}}));
  }
  // Here the service accepts the start, and it is the window that fails; the attempt must then not
  // go on to poll.
  app->failing.insert("create_window");
  EXPECT_EQ(run("auth_start_login"), R"({"err":"create wechat-login window: create_window failed"})");
  // No refusal opened a window or started a poll.
  EXPECT_TRUE(app->created.empty());
  // Something that must not happen cannot be waited for, so a stray poll is given a short while to
  // show itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clock->sleepers(), 0u);
  EXPECT_TRUE(polls().empty());
  EXPECT_TRUE(logs.find("quill_talk::auth").empty());
}

TEST_F(SignIn, TheStateIsFormEncodedInThePageAndPercentEncodedInThePoll) {
  // The negative expiry is passed on as it is, while the member the program does not know is left
  // out of the answer.
  json start{{"ok", true},
             {"state", "a b&c#d+张"},
             {"appid", "x/y=z"},
             {"redirect_uri", "https://r.example/cb?x=1&y=*-._~"},
             {"expires_at", -5},
             {"extra", {{"nested", 1}}}};
  svc.reply_once("POST", "/api/auth/wechat/start", {.body = start.dump()});
  EXPECT_EQ(answer("auth_start_login"),
            R"({"ok":{"state":"a b&c#d+张","appid":"x/y=z","redirect_uri":"https://r.example/cb?x=1&y=*-._~",)"
            R"("expires_at":-5}})");
  ASSERT_EQ(app->created.size(), 1u);
  EXPECT_EQ(app->created[0].remote_url,
            svc.base_url() +
                "/login.html?state=a+b%26c%23d%2B%E5%BC%A0&appid=x%2Fy%3Dz"
                "&redirect_uri=https%3A%2F%2Fr.example%2Fcb%3Fx%3D1%26y%3D*-._%7E");
  next_poll();
  // The space is %20 here but a plus sign in the page address above; a literal plus is %2B in
  // both, so neither reader can mix them up.
  EXPECT_EQ(polls()[0].query, "state=a%20b%26c%23d%2B%E5%BC%A0");
}

TEST_F(SignIn, ASecondAttemptStopsTheFirstWhichLeavesTheNewWindowAlone) {
  svc.reply_once("POST", "/api/auth/wechat/start", {.body = R"({"ok":true,"state":"first"})"});
  svc.reply_once("POST", "/api/auth/wechat/start", {.body = R"({"ok":true,"state":"second"})"});
  // Returning nothing for other paths leaves them to the replies set up above. The token's ending
  // shows which attempt was confirmed.
  svc.handler([](const LoggedRequest& r) -> std::optional<FakeReply> {
    if (r.path != "/api/auth/wechat/poll") return std::nullopt;
    // Either attempt would be confirmed at once.
    return FakeReply{.body = poll_reply("confirmed", kToken + (r.query == "state=first" ? "-1" : "-2"))};
  });
  run("auth_start_login");
  ASSERT_TRUE(clock->wait_for_sleepers(1, 20s));
  run("auth_start_login");
  // The second start closes the first window itself before it opens its own under the same label.
  EXPECT_EQ(app->ops(), (std::vector<std::string>{"create_window wechat-login", "request_close wechat-login",
                                                  "create_window wechat-login"}));
  // The first poll is still asleep at this point; it is not woken by the second start and finds
  // out that it was replaced when its wait ends. Both are therefore woken together by the next
  // step.
  ASSERT_TRUE(clock->wait_for_sleepers(2, 20s));
  clock->advance(2s);
  ASSERT_TRUE(ended("auth:logged_in"));
  EXPECT_EQ(session.load()->session_token, kToken + "-2");
  // Let the first poll's end show, if it were to do anything.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
  std::this_thread::sleep_for(50ms);
  for (auto& r : polls()) EXPECT_EQ(r.query, "state=second");
  EXPECT_EQ(polls().size(), 1u);
  EXPECT_EQ(count_ops("emit "), 1u);
  // One close came from the second start and one from the confirmed sign-in. A third would mean
  // that the first attempt had touched the new window.
  EXPECT_EQ(count_ops("request_close wechat-login"), 2u);
}

TEST_F(SignIn, SigningOutDuringAnAttemptStopsItsPollAndClosesItsWindow) {
  svc.reply("GET", "/api/auth/wechat/poll", {.body = poll_reply("confirmed", kToken)});
  run("auth_start_login");
  ASSERT_TRUE(clock->wait_for_sleepers(1, 20s));
  EXPECT_EQ(run("auth_logout"), R"({"ok":null})");
  // Wakes the poll after the sign-out. The service would confirm at once, so a single request sent
  // now would sign the user in again.
  clock->advance(2s);
  ASSERT_TRUE(eventually([&] { return !app->window_exists("wechat-login"); }));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(polls().empty());
  EXPECT_EQ(count_ops("emit "), 0u);
  EXPECT_EQ(run("auth_get_status"), R"({"ok":null})");
  EXPECT_FALSE(fs::exists(file));
  // Nobody was signed in: no sign-out request either.
  for (auto& r : svc.requests()) EXPECT_NE(r.path, "/api/auth/logout");
}

TEST_F(SignIn, ASignInReplacesTheSessionTheFileAndTheStoredSecret) {
  AuthSession before{"old-token-123456", "o-1", "", ""};
  // Puts the earlier session on disk and its token in the secret store, so that the sign-in has
  // something to replace.
  ASSERT_TRUE(session.save(before));
  use_client(before);
  EXPECT_EQ(run("auth_get_status"), R"({"ok":{"openid":"o-1","nickname":"","avatar":""}})");
  svc.reply("GET", "/api/auth/wechat/poll", {.body = poll_reply("confirmed", kToken)});
  run("auth_start_login");
  next_poll();
  ASSERT_TRUE(ended("auth:logged_in"));
  EXPECT_EQ(session.load()->session_token, kToken);
  std::lock_guard lk(secrets.mu);
  // A single entry shows that the new token took the place of the old one and was not stored
  // beside it.
  ASSERT_EQ(secrets.secrets.size(), 1u);
  EXPECT_EQ(secrets.secrets.begin()->second, kToken);
}

TEST_F(SignIn, AFailedSaveLeavesTheUserSignedInForThisRun) {
  // Set before the confirmation, so the path lookup fails just when the new session is to be
  // saved.
  path_fails = true;
  svc.reply("GET", "/api/auth/wechat/poll", {.body = poll_reply("confirmed", kToken)});
  run("auth_start_login");
  next_poll();
  ASSERT_TRUE(ended("auth:logged_in"));
  auto errors = logs.find("ERROR quill_talk::auth: save session: LOCALAPPDATA missing");
  EXPECT_EQ(errors.size(), 1u);
  // The status is answered from the client's memory, which was updated although nothing could be
  // written.
  EXPECT_EQ(answer("auth_get_status"), R"({"ok":{"openid":"o-77","nickname":"李四","avatar":"https://a.example/77.png"}})");
}

TEST_F(SignIn, SignOutForgetsTellsTheServiceAndDeletesTheFileAndSecret) {
  AuthSession user{kToken, "o-9", "王五", "https://a.example/9.png"};
  ASSERT_TRUE(session.save(user));
  use_client(user);
  EXPECT_EQ(run("auth_logout"), R"({"ok":null})");
  auto log = svc.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/api/auth/logout");
  EXPECT_EQ(log[0].body, "");
  // The token travels in this header, so the service can tell which session to end although the
  // body is empty.
  EXPECT_EQ(log[0].header("x-session-token"), kToken);
  EXPECT_FALSE(fs::exists(file));
  {
    std::lock_guard lk(secrets.mu);
    EXPECT_TRUE(secrets.secrets.empty());
  }
  EXPECT_EQ(run("auth_get_status"), R"({"ok":null})");

  // Signed out already: no request, but a file that came back goes again.
  test::write_file(file, "{}");
  EXPECT_EQ(run("auth_logout"), R"({"ok":null})");
  // Still the one request from before: without a token in memory there is no session to report,
  // but the local clean-up runs all the same.
  EXPECT_EQ(svc.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SignIn, SignOutDoesNotWaitLongerThanItsTimeOutForTheService) {
  AuthSession user{kToken, "o-9", "", ""};
  use_client(user);
  env->timings.logout_timeout = 50ms;
  // The service would take 60 s, while run gives up after 10 s. Getting an answer at all therefore
  // shows that the command stopped waiting by itself.
  svc.reply("POST", "/api/auth/logout", {.delay = 60s});
  test::write_file(file, "{}");
  EXPECT_EQ(run("auth_logout"), R"({"ok":null})");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(run("auth_get_status"), R"({"ok":null})");
}

TEST_F(SignIn, SignOutReportsAFileItCanNeitherDeleteNorEmpty) {
  use_client(AuthSession{"tok-in-dir-1", "o", "", ""});
  // Turns the path of the session file into a folder that is not empty, which can be neither
  // removed as a single entry nor opened for writing.
  fs::create_directories(file / "inside");
  auto got = json::parse(run("auth_logout"));
  ASSERT_TRUE(got.contains("err")) << got;
  // Just the start of the message is compared.
  EXPECT_EQ(got["err"].get<std::string>().rfind("auth.json could be neither deleted", 0), 0u) << got;
  // The user is signed out in memory all the same.
  EXPECT_EQ(run("auth_get_status"), R"({"ok":null})");
}

TEST_F(SignIn, SignOutEmptiesAFileItCannotDelete) {
  if (::geteuid() == 0) GTEST_SKIP() << "root deletes files in read-only folders";
  use_client(AuthSession{"tok-ro-dir-1", "o", "", ""});
  ASSERT_TRUE(session.save(AuthSession{"tok-ro-dir-1", "o", "", ""}));
  // Deleting an entry needs write permission on the folder, but emptying the file needs it on the
  // file alone, so just the second way remains open.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(run("auth_logout"), R"({"ok":null})");
  // Permissions are given back before the remaining checks, so that the temporary folder can be
  // cleared away even if one of them fails.
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(test::read_file(file), "");
  // An empty file counts as nobody being signed in, so emptying does the same job as deleting.
  EXPECT_EQ(session.load(), std::nullopt);
}

}  // namespace
