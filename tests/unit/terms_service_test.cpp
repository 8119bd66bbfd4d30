// Term synchronisation and polishing against the fake service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <thread>

#include "auth.h"
#include "fakes/fake_service.h"
#include "fakes/log_capture.h"
#include "fakes/run_task.h"
#include "fakes/secret_watch.h"
#include "polish.h"
#include "term_sync.h"
#include "test_util.h"

namespace quill {
namespace {

using test::FakeReply;

// The value is distinctive so that a search of an error text can prove the token did not leak into
// it.
constexpr const char* kToken = "tok-secret-123";

// Runs the real client code against a local fake service, with the term file in a temporary
// folder. The member order matters: ca takes its value from svc, path and tmp are built from dir,
// and the lambda in terms reads path through this. Members are destroyed in reverse, so the
// service and the folder outlive what uses them.
class ServiceTerms : public ::testing::Test {
 protected:
  test::FakeService svc;
  test::ScopedEnv ca{"QUILL_TALK_CA_FILE", svc.ca_file()};
  test::TempDir dir;
  std::filesystem::path path = dir.path() / "quill-talk" / "user_terms.toml";
  // The name the file writer uses before it replaces user_terms.toml. Putting a folder here makes
  // a write fail on purpose.
  std::filesystem::path tmp = dir.path() / "quill-talk" / "user_terms.toml.tmp";
  TermState terms{[this] { return std::optional<std::filesystem::path>(path); }};
  // auth() hands this to the client it builds, so a test changes it before it calls ctx() or
  // polisher().
  std::optional<AuthSession> session = AuthSession{kToken, "openid", "nick", ""};
  test::LogCapture& logs = test::LogCapture::get();

  // The log capture is one object shared by the tests, so lines left by an earlier test would
  // upset the exact counts below.
  void SetUp() override {
    test::SecretWatch::get().watch(kToken);
    logs.clear();
  }

  std::shared_ptr<AuthClient> auth() {
    auto http = HttpClient::build(HttpClientOptions::account());
    return std::make_shared<AuthClient>(svc.base_url(), *http, session);
  }
  // Requests that succeed get a time-out far beyond what a loaded machine needs.
  TermSyncContext ctx(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // The lambda shares ownership of the client, so copies of the context keep it alive, even on
    // another thread. terms is only a plain pointer into the fixture, which must outlive the task.
    TermSyncContext c;
    auto a = auth();
    c.auth = [a] { return a; };
    c.terms = &terms;
    c.timeout = timeout;
    return c;
  }
  template <class T>
  T run(Task<T> task) {
    return test::run_task(std::move(task));
  }
  void run_sync() { run(sync_terms(ctx())); }
  // Sets the modification time and leaves the access time alone through UTIME_OMIT. 12000 becomes
  // 12 s and 0 ns; a negative ms with a remainder would give negative nanoseconds, which utimensat
  // refuses. The ASSERT leaves only this helper, not the calling test.
  void set_mtime_ms(int64_t ms) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {ms / 1000, (ms % 1000) * 1000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // Keeps the order of arrival, so an index into the result is the n-th request of that method.
  std::vector<test::LoggedRequest> requests(const std::string& method) {
    std::vector<test::LoggedRequest> out;
    for (auto& r : svc.requests())
      if (r.method == method) out.push_back(r);
    return out;
  }
  // Returns a copy of the lists held in memory, as opposed to the text on disk. A failed read is
  // reported and gives an empty set, so the caller can go on comparing.
  UserTermsFile held_user_terms() {
    auto held = terms.user().read([](const UserTermsFile& f) { return f; });
    EXPECT_TRUE(held);
    return held ? *held : UserTermsFile{};
  }
};

// Each case sets up a local file and two scripted replies, runs one whole synchronisation, then
// checks four results: the log, the PUT, the file on disk and the lists in memory. A case that
// expects no PUT still scripts a 500 "unused" reply, so a stray upload would show up as a failure
// as well as in the request log.
TEST_F(ServiceTerms, UserHalfBranches) {
  // Synchronised at 9000, so file times up to 11000 count as unchanged and 12000 counts as an
  // outside edit. The text is laid out just as the program writes it, which lets rewritten files
  // be compared byte for byte.
  const std::string synced_file =
      "terms = [\"Local\"]\nhints = []\n\n[meta]\nlast_analyzed_count = 150\nlast_analyzed_at = \"t\"\n"
      "cloud_synced_at = 9000\n";
  struct Case {
    const char* name;
    std::optional<std::string> local;  // file content; nothing: no file
    int64_t mtime_ms;                  // set when there is a file
    FakeReply get;
    FakeReply put;
    // Matched as parts of the log. Entries that stop after a colon leave out the transport or
    // parser text that follows, which is not fixed here.
    std::vector<std::string> lines;         // log lines that must appear once each
    std::optional<std::string> put_body;    // nothing: no PUT
    std::optional<std::string> file_after;  // nothing: no file
    bool tmp_blocked = false;               // the temporary file's name is taken by a folder
  } cases[] = {
      {"cloud empty, no local file: the empty lists are pushed and the time written back",
       std::nullopt, 0, {200, R"({"ok":true})"}, {200, R"({"updated_at":5000})"},
       {" INFO quill_talk::polish: user_terms sync: pushing (cloud empty) — local_mtime=0 synced_at=0\n",
        " INFO quill_talk::polish: user_terms pushed to cloud: 0 terms, 0 hints (synced_at=5000)\n"},
       R"({"terms":[],"hints":[]})", "terms = []\nhints = []\n\n[meta]\ncloud_synced_at = 5000\n"},
      {"cloud empty, file already synchronised: pushed anyway",
       synced_file, 9000, {200, R"({"ok":true,"updated_at":0})"}, {200, R"({"updated_at":9100})"},
       {" INFO quill_talk::polish: user_terms sync: pushing (cloud empty) — local_mtime=9000 synced_at=9000\n"},
       R"({"terms":["Local"],"hints":[]})",
       "terms = [\"Local\"]\nhints = []\n\n[meta]\nlast_analyzed_count = 150\nlast_analyzed_at = \"t\"\n"
       "cloud_synced_at = 9100\n"},
      {"file changed since the last synchronisation: push wins over a newer service copy",
       synced_file, 12000, {200, R"({"ok":true,"terms":["Cloud"],"updated_at":9500})"},
       {200, R"({"updated_at":13000})"},
       {" INFO quill_talk::polish: user_terms sync: pushing (local toml changed externally) — local_mtime=12000 "
        "synced_at=9000\n",
        " INFO quill_talk::polish: user_terms pushed to cloud: 1 terms, 0 hints (synced_at=13000)\n"},
       R"({"terms":["Local"],"hints":[]})",
       "terms = [\"Local\"]\nhints = []\n\n[meta]\nlast_analyzed_count = 150\nlast_analyzed_at = \"t\"\n"
       "cloud_synced_at = 13000\n"},
      {"service copy newer: pulled, the learning counters kept, the local lists replaced",
       synced_file, 9000,
       {200, R"({"ok":true,"terms":["Cloud","Two"],"hints":[{"raw":"r","correct":"c"}],"updated_at":20000})"},
       {500, "unused"},
       {" INFO quill_talk::polish: user_terms synced from cloud (updated_at=20000): 2 terms, 1 hints\n"},
       std::nullopt,
       "terms = [\n    \"Cloud\",\n    \"Two\",\n]\n\n[[hints]]\nraw = \"r\"\ncorrect = \"c\"\nnote = \"\"\n\n[meta]\n"
       "last_analyzed_count = 150\nlast_analyzed_at = \"t\"\ncloud_synced_at = 20000\n"},
      {"new machine: no file, pulled with only the service's time",
       std::nullopt, 0, {200, R"({"ok":true,"terms":["Cloud"],"updated_at":20000})"}, {500, "unused"},
       {" INFO quill_talk::polish: user_terms synced from cloud (updated_at=20000): 1 terms, 0 hints\n"},
       std::nullopt, "terms = [\"Cloud\"]\nhints = []\n\n[meta]\ncloud_synced_at = 20000\n"},
      {"no change", synced_file, 11000, {200, R"({"ok":true,"terms":["Cloud"],"updated_at":9000})"},
       {500, "unused"},
       {" INFO quill_talk::polish: user_terms sync: no change (synced_at=9000 both sides)\n"}, std::nullopt,
       synced_file},
      {"service copy older than the last synchronisation: no change", synced_file, 9000,
       {200, R"({"ok":true,"terms":["Old"],"updated_at":8000})"}, {500, "unused"},
       {" INFO quill_talk::polish: user_terms sync: no change (synced_at=9000 both sides)\n"}, std::nullopt,
       synced_file},
      {"GET refused with 401", synced_file, 9000, {401, "expired"}, {500, "unused"},
       {" WARN quill_talk::polish: user_terms cloud GET http 401 Unauthorized\n"}, std::nullopt, synced_file},
      {"GET not ok", synced_file, 9000, {200, R"({"ok":false,"updated_at":1})"}, {500, "unused"},
       {" WARN quill_talk::polish: user_terms cloud GET not ok\n"}, std::nullopt, synced_file},
      {"GET reply without ok counts as not ok", synced_file, 9000, {200, R"({"updated_at":30000})"},
       {500, "unused"}, {" WARN quill_talk::polish: user_terms cloud GET not ok\n"}, std::nullopt, synced_file},
      {"GET reply undecodable", synced_file, 9000, {200, R"({"ok":true,"terms":[1]})"}, {500, "unused"},
       {" WARN quill_talk::polish: user_terms cloud GET decode: "}, std::nullopt, synced_file},
      {"GET without reply", synced_file, 9000, FakeReply{.close = true}, {500, "unused"},
       {" WARN quill_talk::polish: user_terms cloud GET failed: "}, std::nullopt, synced_file},
      {"PUT answered 500 with a body", std::nullopt, 0, {200, R"({"ok":true})"}, {500, "boom"},
       {" WARN quill_talk::polish: user_terms push failed: cloud push http 500 Internal Server Error body=boom\n"},
       R"({"terms":[],"hints":[]})", std::nullopt},
      {"PUT answered 500 with a body without end: an excerpt of it",  std::nullopt, 0, {200, R"({"ok":true})"},
       {.status = 500, .stream = test::FakeStream{.piece = "boom\n"}},
       {" WARN quill_talk::polish: user_terms push failed: cloud push http 500 Internal Server Error body=" +
        [] { std::string s; for (int i = 0; i < 100; ++i) s += "boom\\n"; return s; }() +
        "… (more than 65536 bytes)\n"},
       R"({"terms":[],"hints":[]})", std::nullopt},
      {"PUT without reply", synced_file, 12000, {200, R"({"ok":true,"updated_at":9000})"},
       FakeReply{.close = true}, {" WARN quill_talk::polish: user_terms push failed: PUT /api/user-terms\n"},
       R"({"terms":["Local"],"hints":[]})", synced_file},
      {"PUT answered 2xx with a body that is not JSON: no write-back", synced_file, 12000,
       {200, R"({"ok":true,"updated_at":9000})"}, {200, "OK"},
       {" INFO quill_talk::polish: user_terms pushed to cloud: 1 terms, 0 hints (synced_at=0)\n"},
       R"({"terms":["Local"],"hints":[]})", synced_file},
      {"pull that cannot write the file", synced_file, 9000, {200, R"({"ok":true,"terms":["C"],"updated_at":20000})"},
       {500, "unused"}, {" WARN quill_talk::polish: user_terms pull: write local failed: write user_terms.tmp\n"},
       std::nullopt, synced_file, true},
      {"write-back that cannot write the file", synced_file, 12000, {200, R"({"ok":true,"updated_at":9000})"},
       {200, R"({"updated_at":13000})"},
       {" WARN quill_talk::polish: user_terms push: write back synced_at failed: write user_terms.tmp\n",
        " INFO quill_talk::polish: user_terms pushed to cloud: 1 terms, 0 hints (synced_at=13000)\n"},
       R"({"terms":["Local"],"hints":[]})", synced_file, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so what the last one left must go first. remove_all is needed
    // because tmp may be a folder.
    std::filesystem::remove_all(tmp);
    std::filesystem::remove(path);
    if (c.local) {
      test::write_file(path, *c.local);
      set_mtime_ms(c.mtime_ms);
    }
    // A folder cannot be opened for writing as a file, whatever rights the test runs with, so this
    // failure does not depend on the user. The file itself stays readable, which is why the sync
    // gets as far as the write.
    if (c.tmp_blocked) std::filesystem::create_directories(tmp);
    // Brings the lists in memory in line with this case's file, so that leftovers of the previous
    // case cannot decide the comparison with held_user_terms() below.
    reload_user_terms(terms);
    svc.clear_log();
    // An answer of ok false makes the global half end without a log line or a change, which keeps
    // it out of these checks.
    svc.reply("GET", "/api/global-terms", {200, R"({"ok":false})"});
    svc.reply("GET", "/api/user-terms", c.get);
    svc.reply("PUT", "/api/user-terms", c.put);
    logs.clear();
    run_sync();
    for (auto& l : c.lines) EXPECT_EQ(logs.find(l).size(), 1u) << l;
    auto puts = requests("PUT");
    if (c.put_body) {
      // libcurl sends a request once more on a fresh connection when the kept
      // one closed without any answer.
      if (c.put.close)
        ASSERT_FALSE(puts.empty());
      else
        ASSERT_EQ(puts.size(), 1u);
      // A repeated PUT must be identical to the first, so the body is checked on all of them.
      for (auto& put : puts) {
        EXPECT_EQ(put.path, "/api/user-terms");
        EXPECT_EQ(put.body, *c.put_body);
        EXPECT_EQ(put.header("content-type"), "application/json");
      }
    } else {
      EXPECT_TRUE(puts.empty());
    }
    if (c.file_after)
      EXPECT_EQ(test::read_file(path), *c.file_after);
    else
      EXPECT_FALSE(std::filesystem::exists(path));
    // The polisher sees what the file holds now.
    EXPECT_EQ(held_user_terms(), c.file_after ? *parse_user_terms_file(*c.file_after) : UserTermsFile{});
    // The global half runs first and the user half second, whatever the global reply was. Only the
    // lower bound is fixed, since a PUT or a repeated GET may follow.
    auto reqs = svc.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/api/global-terms");
    EXPECT_EQ(reqs[1].path, "/api/user-terms");
    for (auto& r : reqs) EXPECT_EQ(r.header("x-session-token"), kToken) << r.path;
  }
}

// A file that cannot be read in full must not be treated as empty: a push would wipe the service
// copy and a pull would destroy text the user could still repair. So both directions stop at the
// read, and the bytes on disk stay as they are.
TEST_F(ServiceTerms, ADamagedLocalFileIsNeverPushedOrReplaced) {
  const std::string not_toml = "terms = [\"unfinished\"\n";
  const std::string not_utf8 = "terms = [\"\xff\xfe\"]\n";
  // Valid TOML, but the hint has no correct, so the failure comes from the content and not from
  // the syntax.
  const std::string bad_hint = "[[hints]]\nraw = \"a\"\n";
  for (const auto* damaged : {&not_toml, &not_utf8, &bad_hint}) {
    // The service copy empty (would push) and newer (would pull).
    for (const char* get : {R"({"ok":true})", R"({"ok":true,"terms":["Cloud"],"updated_at":20000})"}) {
      SCOPED_TRACE(std::string(get) + " / " + *damaged);
      test::write_file(path, *damaged);
      svc.clear_log();
      svc.reply("GET", "/api/user-terms", {200, get});
      logs.clear();
      run_sync();
      EXPECT_TRUE(requests("PUT").empty());
      EXPECT_EQ(test::read_file(path), *damaged);
      EXPECT_EQ(logs.find(" WARN quill_talk::polish: user_terms cloud sync skipped: read user_terms: ").size(), 1u);
    }
    // The upload after a learning run refuses it too.
    svc.clear_log();
    logs.clear();
    // This path has no GET and goes straight to the upload, so it needs its own check of the file.
    // Its message differs from the one of the full synchronisation.
    run(push_user_terms_task(ctx()));
    EXPECT_TRUE(requests("PUT").empty());
    EXPECT_EQ(logs.find(" WARN quill_talk::polish: user_terms cloud push failed: read user_terms\n").size(), 1u);
    EXPECT_EQ(test::read_file(path), *damaged);
  }
}

TEST_F(ServiceTerms, GlobalHalf) {
  // The 401 stops the user half before it touches the file, and its warning serves below as proof
  // that this half ran.
  svc.reply("GET", "/api/user-terms", {401, ""});
  svc.reply("GET", "/api/global-terms",
            {200, R"({"ok":true,"terms":["G1","G2"],"hints":[["a","b"]],"updated_at":77,"extra":1})"});
  run_sync();
  EXPECT_EQ(logs.find(" INFO quill_talk::polish: global_terms loaded from cloud (updated_at=77): 2 terms, 1 hints\n")
                .size(),
            1u);
  // The hint came as the pair ["a","b"], so its note is empty. The service's updated_at of 77
  // appears only in the log: the set is held without meta.
  EXPECT_EQ(*terms.global().read([](const UserTermsFile& f) { return f; }),
            (UserTermsFile{{"G1", "G2"}, {{"a", "b", ""}}, std::nullopt}));
  EXPECT_EQ(svc.requests().at(0).header("x-session-token"), kToken);

  // The failures follow a successful load, so the loop can show that the global set from before
  // survives them. The first reply carries one term, X, and taking it by mistake would change the
  // count from 2 to 1.
  struct Case {
    FakeReply reply;
    std::string line;  // empty: no global line at all
  } cases[] = {
      {{200, R"({"ok":false,"terms":["X"]})"}, ""},
      {{404, "no"}, " WARN quill_talk::polish: global_terms GET http 404 Not Found\n"},
      {{599, "odd"}, " WARN quill_talk::polish: global_terms GET http 599 <unknown status code>\n"},
      {{200, "[1"}, " WARN quill_talk::polish: global_terms decode: "},
      {FakeReply{.close = true}, " WARN quill_talk::polish: global_terms GET failed: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    svc.reply("GET", "/api/global-terms", c.reply);
    svc.clear_log();
    logs.clear();
    run_sync();
    if (c.line.empty())
      EXPECT_TRUE(logs.find("global_terms").empty());
    else
      EXPECT_EQ(logs.find(c.line).size(), 1u);
    // Counts all lines that mention the global set, so a second message besides the expected one
    // would fail too.
    EXPECT_EQ(logs.find("global_terms").size(), c.line.empty() ? 0u : 1u);
    // The set stays as it was, and the user half still runs.
    EXPECT_EQ(terms.global().read([](const UserTermsFile& f) { return f.terms; })->size(), 2u);
    EXPECT_EQ(logs.find(" WARN quill_talk::polish: user_terms cloud GET http 401 Unauthorized\n").size(), 1u);
  }

  // A reply without updated_at loads with 0.
  svc.reply("GET", "/api/global-terms", {200, R"({"ok":true,"terms":["Only"]})"});
  logs.clear();
  run_sync();
  EXPECT_EQ(logs.find("global_terms loaded from cloud (updated_at=0): 1 terms, 0 hints").size(), 1u);
}

// Being signed out is a normal state: the full synchronisation notes it once per half at INFO
// level, and the file is left alone.
TEST_F(ServiceTerms, NobodySignedInSendsNothing) {
  session.reset();
  test::write_file(path, "terms = [\"Local\"]\nhints = []\n");
  run_sync();
  EXPECT_EQ(logs.find(" INFO quill_talk::polish: global_terms fetch skipped: not logged in\n").size(), 1u);
  EXPECT_EQ(logs.find(" INFO quill_talk::polish: user_terms cloud sync skipped: not logged in\n").size(), 1u);
  EXPECT_EQ(logs.find("quill_talk::polish").size(), 2u);
  run(push_user_terms_task(ctx()));
  // Still 2, so the upload task adds no line of its own when nobody is signed in.
  EXPECT_EQ(logs.find("quill_talk::polish").size(), 2u);
  EXPECT_TRUE(svc.requests().empty());
  EXPECT_EQ(test::read_file(path), "terms = [\"Local\"]\nhints = []\n");
}

// The replies come after 1000 ms and the limit is 100 ms. Both warnings must appear, which shows
// that the time-out of the global half does not keep the user half from running.
TEST_F(ServiceTerms, AStalledServiceEndsEachHalfAtTheTimeOut) {
  svc.reply("GET", "/api/global-terms", FakeReply{.body = "{}", .delay = std::chrono::milliseconds(1000)});
  svc.reply("GET", "/api/user-terms", FakeReply{.body = "{}", .delay = std::chrono::milliseconds(1000)});
  run(sync_terms(ctx(std::chrono::milliseconds(100))));
  EXPECT_EQ(logs.find(" WARN quill_talk::polish: global_terms GET failed: ").size(), 1u);
  EXPECT_EQ(logs.find(" WARN quill_talk::polish: user_terms cloud GET failed: ").size(), 1u);
}

TEST_F(ServiceTerms, PushTaskUploadsTheFileAndWritesTheTimeBack) {
  // Written unlike the program's own layout: a comment, a one-line list, a hint without note. The
  // write-back parses and rewrites the whole file, so the comment disappears and note = "" is
  // added, while last_analyzed_count stays 50 beside the new cloud_synced_at.
  test::write_file(path,
                   "# learning run header\nterms = [\"A\", \"B\"]\n[[hints]]\nraw = \"q\"\ncorrect = \"Q\"\n"
                   "[meta]\nlast_analyzed_count = 50\n");
  svc.reply("PUT", "/api/user-terms", {200, R"({"updated_at":4242})"});
  run(push_user_terms_task(ctx()));
  auto puts = requests("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, R"({"terms":["A","B"],"hints":[{"raw":"q","correct":"Q","note":""}]})");
  EXPECT_EQ(puts[0].header("x-session-token"), kToken);
  EXPECT_EQ(test::read_file(path),
            "terms = [\n    \"A\",\n    \"B\",\n]\n\n[[hints]]\nraw = \"q\"\ncorrect = \"Q\"\nnote = \"\"\n\n[meta]\n"
            "last_analyzed_count = 50\ncloud_synced_at = 4242\n");
  // The new time must reach the lists in memory too, not just the file.
  EXPECT_EQ(held_user_terms().meta->cloud_synced_at, 4242);
  EXPECT_EQ(logs.find(" INFO quill_talk::polish: user_terms pushed to cloud: 2 terms, 1 hints (synced_at=4242)\n")
                .size(),
            1u);

  // The upload task words its warning "cloud push failed", where the same failure inside a full
  // synchronisation reads "push failed".
  svc.reply("PUT", "/api/user-terms", {503, "down"});
  logs.clear();
  run(push_user_terms_task(ctx()));
  EXPECT_EQ(
      logs.find(" WARN quill_talk::polish: user_terms cloud push failed: cloud push http 503 Service Unavailable "
                "body=down\n")
          .size(),
      1u);
}

// The write-back happens after the reply, so the file may have changed since its lists were sent.
// Writing the sent lists back would lose the newer ones, and stamping the new lists with the time
// 5000 would mark them as synchronised although the service never got them.
TEST_F(ServiceTerms, AWriteBackNeverOverwritesListsWrittenMeanwhile) {
  test::write_file(path, "terms = [\"Sent\"]\nhints = []\n");
  // While the PUT is under way the learning run writes new terms.
  svc.handler([&](const test::LoggedRequest& r) -> std::optional<FakeReply> {
    // Runs while the PUT is still waiting for its answer. Returning nothing lets the reply
    // scripted below be used.
    if (r.method == "PUT") test::write_file(path, "terms = [\"Newer\"]\nhints = []\n");
    return std::nullopt;
  });
  svc.reply("PUT", "/api/user-terms", {200, R"({"updated_at":5000})"});
  run(push_user_terms_task(ctx()));
  EXPECT_EQ(test::read_file(path), "terms = [\"Newer\"]\nhints = []\n");
  // Memory follows the file and holds the newer list, while the log still reports the one term
  // that was really sent.
  EXPECT_EQ(held_user_terms().terms, std::vector<std::string>{"Newer"});
  EXPECT_EQ(logs.find("user_terms pushed to cloud: 1 terms, 0 hints (synced_at=5000)").size(), 1u);
}

TEST_F(ServiceTerms, TheStartUpThreadRunsTheSynchronisationOnItsOwnRuntime) {
  svc.reply("GET", "/api/global-terms", {200, R"({"ok":true,"terms":["G"],"updated_at":1})"});
  svc.reply("GET", "/api/user-terms", {200, R"({"ok":true,"terms":["U"],"updated_at":20000})"});
  auto c = ctx();
  // The thread gets its own copy of the context. join() comes before the checks, so nothing else
  // touches terms or the file while they are read.
  std::thread t([c] { polish_sync_thread(c); });
  t.join();
  EXPECT_EQ(terms.global().read([](const UserTermsFile& f) { return f.terms; }).value(),
            std::vector<std::string>{"G"});
  // There was no local file, so file time and synced time are both 0, and 20000 from the service
  // leads to a pull.
  EXPECT_EQ(held_user_terms().terms, std::vector<std::string>{"U"});
  EXPECT_EQ(test::read_file(path), "terms = [\"U\"]\nhints = []\n\n[meta]\ncloud_synced_at = 20000\n");
}

// --- polishing --------------------------------------------------------------

class ServicePolish : public ServiceTerms {
 protected:
  // Takes the session as it is at the time of the call. The term sets are passed by pointer, so a
  // change to terms after the build still affects the next polish.
  std::shared_ptr<Polisher> polisher(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    PolishDeps deps;
    auto a = auth();
    deps.auth = [a] { return a; };
    deps.terms = &terms;
    deps.http.total_timeout = timeout;
    auto p = Polisher::build("qwen-flash", deps);
    EXPECT_TRUE(p);
    return *p;
  }
  Result<std::string> polish(Polisher& p, std::string raw, std::string engine = "volcano") {
    return run(polish_text(p, std::move(raw), std::move(engine)));
  }
};

TEST_F(ServicePolish, SendsTheRequestAndReturnsTheTrimmedAnswer) {
  // One term in each set, so the body can show that both are merged and in which order: the global
  // Kubernetes stands before the user's Vizuz.
  terms.user().replace({{"Vizuz"}, {{"p t t", "PTT", ""}}, {}});
  terms.global().replace({{"Kubernetes"}, {}, {}});
  auto p = polisher();
  // The second choice must be ignored, and the blanks and the line break around the first must be
  // trimmed.
  svc.reply("POST", "/api/polish",
            {200, R"({"choices":[{"message":{"content":"  润色后。\n"}},{"message":{"content":"second"}}]})"});
  auto got = polish(*p, " 原文 ");
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(*got, "润色后。");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/polish");
  EXPECT_EQ(reqs[0].header("x-session-token"), kToken);
  // Exactly one, so the token is not added a second time on the way to the service.
  EXPECT_EQ(reqs[0].header_count("x-session-token"), 1u);
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // The blanks around the raw text are kept in the request; only the answer is trimmed.
  EXPECT_EQ(reqs[0].body, *build_polish_request(terms, "qwen-flash", " 原文 ", "volcano"));
  // The line above compares against the builder itself and would miss a mistake in it, so these
  // two checks fix parts of the text by hand. The doubled backslashes match the JSON escapes as
  // they stand in the body.
  EXPECT_NE(reqs[0].body.find("、Kubernetes、Vizuz\\n\\n当前管线 (volcano)"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("\\\"p t t\\\" → \\\"PTT\\\"\\n\\n原文： 原文 \"}],\"temperature\":0.0,\"stream\":false}"),
            std::string::npos);
}

// One polisher goes through all replies in turn, so the cases also show that a dropped connection
// or an endless body does not spoil the next request.
TEST_F(ServicePolish, EachFailureHasItsText) {
  struct Case {
    FakeReply reply;
    std::string chain;  // the error's whole chain starts with this
  } cases[] = {
      {FakeReply{.close = true}, "polish proxy post: "},
      {{401, "token expired"}, "dashscope http 401 Unauthorized body=token expired"},
      {{500, ""}, "dashscope http 500 Internal Server Error body="},
      {{.status = 500, .stream = test::FakeStream{.piece = "\x1b[2J"}},
       "dashscope http 500 Internal Server Error body=\\u{1b}[2J\\u{1b}[2J"},
      {{200, "<html>"}, "dashscope decode: "},
      {{200, R"({"result":"x"})"}, "dashscope decode: missing field `choices` in struct ChatResponse"},
      {{200, R"({"choices":[{"message":{}}]})"}, "dashscope decode: missing field `content` in struct ResponseMessage"},
      {{200, R"({"choices":[]})"}, "dashscope empty choices"},
      {{200, R"({"choices":[{"message":{"content":" \n "}},{"message":{"content":"second"}}]})"},
       "dashscope empty content"},
  };
  auto p = polisher();
  for (auto& c : cases) {
    SCOPED_TRACE(c.chain);
    svc.reply("POST", "/api/polish", c.reply);
    auto got = polish(*p, "原文");
    ASSERT_FALSE(got);
    // rfind from position 0 can match only at the start, so this is a prefix test. The rest of the
    // chain may hold transport or parser text that is not fixed here.
    EXPECT_EQ(got.error().chain().rfind(c.chain, 0), 0u) << got.error().chain().substr(0, 300);
    EXPECT_EQ(got.error().chain().find(kToken), std::string::npos);
    // Guards against an endless body filling the error. Escaping makes text longer, from 4
    // characters to 9 for the piece above, so the limit is a multiple of the excerpt length.
    EXPECT_LT(got.error().chain().size(), 4 * kBodyExcerptChars);
  }
}

// Goes through four ways to fail before sending. The check that no request arrived stands at the
// very end and so covers all of them.
TEST_F(ServicePolish, NothingIsSentWithoutASessionOrWithAPoisonedTermSet) {
  session.reset();
  auto signed_out = polisher();
  auto got = polish(*signed_out, "原文");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain(), "polish: 未登录或 auth client 未注册");
  PolishDeps no_client;
  // Here the client itself is missing, not just the session; both lead to the same text for the
  // user.
  no_client.auth = [] { return std::shared_ptr<AuthClient>(); };
  no_client.terms = &terms;
  auto unregistered = Polisher::build("qwen-flash", no_client);
  ASSERT_TRUE(unregistered);
  got = polish(**unregistered, "原文");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain(), "polish: 未登录或 auth client 未注册");

  // A token that cannot stand in a header is refused before anything is sent.
  session = AuthSession{"bad\ntoken-value", "", "", ""};
  // The line break would end the header early and let the rest of the token pass as another header
  // line. The error names the header but not its value, so the token stays out of it.
  got = polish(*polisher(), "原文");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain(), "polish proxy post: build HTTP request: invalid value for the header x-session-token");

  // A valid session again, so that the next failure can come only from the term set.
  session = AuthSession{kToken, "", "", ""};
  auto p = polisher();
  // An exception inside write() still reaches the caller, but leaves the set marked as poisoned
  // because it may be half changed. Later reads then fail, and this step comes last since the mark
  // would stop the earlier attempts too.
  EXPECT_THROW(terms.global().write([](UserTermsFile&) { throw std::runtime_error("inside"); }), std::runtime_error);
  got = polish(*p, "原文");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain(), "global_terms RwLock poisoned");
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(ServicePolish, AStalledServiceEndsAtTheTimeOut) {
  auto p = polisher(std::chrono::milliseconds(100));
  svc.reply("POST", "/api/polish", FakeReply{.body = "{}", .delay = std::chrono::milliseconds(1000)});
  auto got = polish(*p, "原文");
  ASSERT_FALSE(got);
  // Only the outermost message is compared, because the cause beneath it is worded by the
  // transport.
  EXPECT_EQ(got.error().outer(), "polish proxy post");
}

}  // namespace
}  // namespace quill
