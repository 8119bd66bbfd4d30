// The self-updater against the fake service: the check request and the
// reading of its reply, the signed download handed to the installer, and the
// start-up check and the two update commands of the panel. Signing keys are
// made with the `minisign` tool when the tests start.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app_state.h"
#include "bridge.h"
#include "commands.h"
#include "fakes/fake_app.h"
#include "fakes/fake_service.h"
#include "fakes/log_capture.h"
#include "fakes/run_task.h"
#include "minisign.h"
#include "test_util.h"
#include "update_commands.h"
#include "updater.h"

using namespace quill;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Standard alphabet with padding, the form in which the updater takes both its public key setting
// and the signature of an offer.
std::string to_base64(std::string_view bytes) {
  // The encoded length counts the terminating zero that sodium writes, so the buffer needs that
  // extra byte: 3 bytes of input ask for 5 here, and 4 characters are left after the resize below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

// The minisign tool, found on PATH.
std::string minisign_tool() {
  std::string_view path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  while (!path.empty()) {
    auto colon = path.find(':');
    auto candidate = std::filesystem::path(path.substr(0, colon)) / "minisign";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    // The last entry has no colon after it, so the rest becomes empty and the loop ends. The
    // substr above already took that whole entry, because a count of npos means up to the end.
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
  }
  return "minisign";
}

// A minisign key pair made by the minisign tool.
struct SigningKey {
  // The file lies in the folder of Keys, so the path is good for as long as that object lives.
  std::filesystem::path secret;
  std::string pubkey;  // the updater's setting form: base64 of the key file
};

// Two key pairs of equal standing. The updater under test is configured with the public half of
// `trusted`, and `other` makes signatures that are well formed but come from the wrong key.
struct Keys {
  // Has to stay the first member: the initialisers of the two keys below call make(), which writes
  // into this folder, and members are initialised in the order of their declaration.
  test::TempDir dir;
  SigningKey trusted = make("trusted");
  SigningKey other = make("other");

  SigningKey make(const std::string& name) {
    auto pub = dir.path() / (name + ".pub"), sec = dir.path() / (name + ".key");
    // -G makes a new pair and -W leaves the secret key without a password, so neither this run nor
    // a later signing stops to ask for one.
    auto r = test::run_process({minisign_tool(), "-G", "-W", "-p", pub.string(), "-s", sec.string()},
                               {"PATH=/usr/bin:/bin"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The whole text of the public key file is encoded, its comment line included, not just the
    // key line.
    return {sec, to_base64(test::read_file(pub))};
  }

  // The signature text of `bytes` (base64 of the signature file, as the
  // update endpoint gives it), signed as the file `name` with minisign's own
  // trusted comment ("timestamp:<n>\tfile:<name>"), or with `comment`.
  std::string sign(const SigningKey& key, const std::string& bytes, bool legacy = false,
                   const std::string& name = "quill-talk-0.7.0-linux-x86_64.tar.gz",
                   std::optional<std::string> comment = std::nullopt) {
    // Each signature gets a folder of its own. The file must carry exactly the name asked for,
    // since minisign copies it into the trusted comment, and several cases sign different packages
    // under the same name.
    static std::atomic<int> n{0};
    auto folder = dir.path() / fmt::format("package-{}", n++);
    std::filesystem::create_directory(folder);
    auto file = folder / name;
    test::write_file(file, bytes);
    std::vector<std::string> argv{minisign_tool(), "-S", "-s", key.secret.string(), "-m", file.string(),
                                  "-x", file.string() + ".minisig"};
    if (comment) argv.insert(argv.end(), {"-t", *comment});
    // Index 2 is just after "-S", which gives minisign -S -l -s and so on. The legacy form signs
    // the package bytes themselves, while the default form signs a hash of them.
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    auto r = test::run_process(argv, {"PATH=/usr/bin:/bin"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return to_base64(test::read_file(file.string() + ".minisig"));
  }
};

// Made on the first call and then shared by the whole test process, so the minisign tool generates
// keys once and not for every test. Everything signed with `trusted` therefore fits the pubkey
// that options() sets.
Keys& keys() {
  static Keys k;
  return k;
}

// 11 + 200000 = 200011 bytes, about 0.19 MiB. The free space cases below depend on this size,
// which their error text rounds to 0.2 MiB.
const std::string kPackage = "a package: " + std::string(200000, 'x');

// Every test gets its own temporary folder and its own fake service, so replies and request logs
// do not carry over from one test to the next.
struct UpdaterFixture : ::testing::Test {
  test::TempDir tmp;
  test::FakeService svc;

  UpdaterOptions options() {
    UpdaterOptions o;
    // The placeholders come in three spellings: plain braces, percent-encoded with capital hex
    // digits, and percent-encoded with small ones. The first test of the check expects each of
    // them to be filled in.
    o.endpoint = svc.url("/api/update/check?current={{current_version}}&target=%7B%7Btarget%7D%7D&arch={{arch}}"
                         "&kind=%7b%7bbundle_type%7d%7d");
    o.pubkey = keys().trusted.pubkey;
    o.target.current_version = "0.6.3";
    o.target.bundle_type = "tar";
    o.http.total_timeout = 20s;
    o.http.extra_ca_file = svc.ca_file();
    o.download_limits = {10s, 1000, 1s};
    // Downloads land in the fixture's own folder, which starts out empty. That is what lets the
    // tests prove the clean-up by checking that this folder is empty again.
    o.temp_root = tmp.path();
    return o;
  }
  std::shared_ptr<Updater> updater() {
    auto u = Updater::build(options());
    // The text after << is evaluated only when the expectation fails, so error() is not asked of a
    // result that holds an updater.
    EXPECT_TRUE(u) << u.error().chain();
    return *u;
  }
  // An update reply offering `version` at the fake's package address.
  std::string offer_json(const std::string& version, const std::string& signature) {
    return json{{"version", version}, {"url", svc.url("/download/pkg.tar.gz")}, {"signature", signature}}.dump();
  }
  // The reply stays in place for later requests until another one is set for the same path, so a
  // test that loops over cases can call this once before the loop.
  void serve_package(const std::string& bytes) {
    svc.reply("GET", "/download/pkg.tar.gz", {.body = bytes, .headers = {{"Content-Type", "application/octet-stream"}}});
  }
  // Builds an offer directly, without a check, so the download tests can pair any signature with
  // any path. The version must stay 0.7.0 to match the default file name in sign(), because the
  // updater compares the two.
  UpdateOffer offer(const std::string& signature, std::string path = "/download/pkg.tar.gz") {
    return UpdateOffer{"0.7.0", "", svc.url(path), signature};
  }
};

// --- the check ---------------------------------------------------------------

TEST_F(UpdaterFixture, TheCheckFillsEveryPlaceholderAndAsksForJson) {
  auto got = test::run_task(updater()->check());
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_FALSE(*got);  // the fake's default: 204
  auto log = svc.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/api/update/check");
  EXPECT_EQ(log[0].query, "current=0.6.3&target=linux&arch=x86_64&kind=tar");
  EXPECT_EQ(log[0].header("Accept"), "application/json");
}

// When `error` is set, the offer fields are not looked at. When both `error` and `version` are
// empty, the check must succeed and report that there is no update.
struct ReplyCase {
  const char* name;
  int status;
  std::string body;
  std::string error;        // expected error text (a prefix), or empty
  std::string version;      // expected offer, or empty for "no update"
  std::string url_path;
  std::string notes;
  test::Headers headers = {};
};

TEST_F(UpdaterFixture, RepliesAreReadByTheirRules) {
  auto u = [&](const std::string& p) { return svc.url(p); };
  auto entry = [&](const std::string& p) { return json{{"url", u(p)}, {"signature", "sig"}}; };
  // With the bundle type "tar" the updater looks for linux-x86_64-tar first and then for
  // linux-x86_64. The message lists the keys in that same order.
  const std::string none_found =
      "None of the fallback platforms `[\"linux-x86_64-tar\", \"linux-x86_64\"]` were found in the response "
      "`platforms` object";
  // The running version is 0.6.3. So v0.6.3 is equal and 0.6.3-rc.1 is older, while v0.10.0 is
  // newer because 10 is compared with 6 as a number, and its offer drops the v. Under `platforms`,
  // an entry for another install kind such as linux-x86_64-deb is passed over in favour of the
  // plain key.
  const std::vector<ReplyCase> cases = {
      {"no content", 204, "", "", "", "", ""},
      {"older", 200, json{{"version", "0.6.2"}, {"url", u("/a")}, {"signature", "s"}}.dump(), "", "", "", ""},
      {"equal with v", 200, json{{"version", "v0.6.3"}, {"url", u("/a")}, {"signature", "s"}}.dump(), "", "", "", ""},
      {"pre-release of the running one is older", 200,
       json{{"version", "0.6.3-rc.1"}, {"url", u("/a")}, {"signature", "s"}}.dump(), "", "", "", ""},
      {"newer with notes and date", 200,
       json{{"version", "v0.10.0"}, {"notes", "快了"}, {"pub_date", "2026-12-01T10:00:00Z"}, {"url", u("/a")},
            {"signature", "s"}}
           .dump(),
       "", "0.10.0", "/a", "快了"},
      {"newer pre-release", 200, json{{"version", "0.6.4-beta.2"}, {"url", u("/a")}, {"signature", "s"}}.dump(), "",
       "0.6.4-beta.2", "/a", ""},
      {"server error", 500, "boom", "update endpoint did not respond with a successful status code", "", "", ""},
      {"redirect not followed", 302, "", "update endpoint did not respond with a successful status code", "", "", "",
       {{"Location", u("/api/update/check")}}},
      {"bad json", 200, "{\"version\": ", "failed to deserialize update response: ", "", "", ""},
      {"not an object", 200, "[1]", "failed to deserialize update response: ", "", "", ""},
      {"no version", 200, json{{"url", u("/a")}, {"signature", "s"}}.dump(),
       "failed to deserialize update response: missing field `version`", "", "", ""},
      {"version not semantic", 200, json{{"version", "7"}, {"url", u("/a")}, {"signature", "s"}}.dump(),
       "failed to deserialize update response: ", "", "", ""},
      {"bad date", 200, json{{"version", "1.0.0"}, {"pub_date", "yesterday"}, {"url", u("/a")}, {"signature", "s"}}.dump(),
       "failed to deserialize update response: ", "", "", ""},
      {"no url", 200, json{{"version", "1.0.0"}, {"signature", "s"}}.dump(),
       "the `url` field was not set on the updater response", "", "", ""},
      {"no signature", 200, json{{"version", "1.0.0"}, {"url", u("/a")}}.dump(),
       "the `signature` field was not set on the updater response", "", "", ""},
      {"platforms: install kind first", 200,
       json{{"version", "1.0.0"},
            {"platforms", {{"linux-x86_64", entry("/plain")}, {"linux-x86_64-tar", entry("/tar")}}}}
           .dump(),
       "", "1.0.0", "/tar", ""},
      {"platforms: then the plain key", 200,
       json{{"version", "1.0.0"},
            {"platforms", {{"linux-x86_64", entry("/plain")}, {"linux-x86_64-deb", entry("/deb")}}}}
           .dump(),
       "", "1.0.0", "/plain", ""},
      {"platforms: neither key", 200,
       json{{"version", "1.0.0"}, {"platforms", {{"windows-x86_64", entry("/win")}}}}.dump(), none_found, "", "", ""},
      {"platforms: entry without signature", 200,
       json{{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", {{"url", u("/a")}}}}}}.dump(),
       "the `signature` field was not set on the updater response", "", "", ""},
  };
  auto up = updater();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case queues one reply for its one request, and the log is cleared so that the count
    // below belongs to this case alone.
    svc.reply_once("GET", "/api/update/check", {.status = c.status, .body = c.body, .headers = c.headers});
    svc.clear_log();
    auto got = test::run_task(up->check());
    // This count is what proves the redirect case: its Location points back at the check address,
    // so following it would show up as a second request.
    EXPECT_EQ(svc.requests().size(), 1u);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      // Only the beginning is compared, because the details after "failed to deserialize update
      // response: " depend on what the parser says. An error text shorter than the expected prefix
      // still fails.
      EXPECT_EQ(got.error().outer().substr(0, c.error.size()), c.error) << got.error().outer();
      continue;
    }
    ASSERT_TRUE(got) << got.error().chain();
    if (c.version.empty()) {
      // Two levels: the result says whether the check worked, and the optional inside it says
      // whether there is an offer.
      EXPECT_FALSE(*got);
      continue;
    }
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->version, c.version);
    EXPECT_EQ((*got)->url, u(c.url_path));
    EXPECT_EQ((*got)->notes, c.notes);
  }
}

// The cases follow semantic versioning. Numeric parts compare as numbers, so alpha.2 comes before
// alpha.10; a numeric identifier ranks below a word, so 1.0.0-1 comes before 1.0.0-alpha; a longer
// pre-release ranks above its own prefix; build data after + does not count.
TEST(UpdateVersions, SemanticVersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"0.6.3", "0.6.3", 0},      {"v0.6.4", "0.6.3", 1},        {"0.10.0", "0.9.9", 1},
               {"1.0.0-alpha", "1.0.0", -1}, {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
               {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-1", "1.0.0-alpha", -1}, {"1.0.0+build.5", "1.0.0", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, which catches a rule that was applied to one side
    // only. Equal versions give 0 both ways.
    EXPECT_EQ(compare_versions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
  // In turn: a missing third number, a leading zero, an empty pre-release, letters in place of
  // numbers, and nothing at all. None of them may give an order, not even "equal".
  for (const char* bad : {"1.0", "01.0.0", "1.0.0-", "x.y.z", ""}) EXPECT_FALSE(compare_versions(bad, "1.0.0")) << bad;
}

// --- download and verification -------------------------------------------------

struct Installed {
  std::mutex mu;
  std::vector<std::string> contents;  // of each verified archive handed over
  std::vector<std::filesystem::path> paths;
  InstallUpdate fn() {
    return [this](const std::filesystem::path& p) -> Status {
      std::lock_guard lk(mu);
      paths.push_back(p);
      // The bytes have to be read during the call: the updater removes the archive once the
      // installer returns, so afterwards the recorded path leads nowhere.
      contents.push_back(test::read_file(p));
      return {};
    };
  }
  size_t count() {
    std::lock_guard lk(mu);
    return contents.size();
  }
};

// Rewrites the trusted comment in a finished signature file and leaves both signature lines as
// they were. The package signature still holds, but the second one, which also covers the trusted
// comment, no longer does.
std::string with_trusted_comment(const std::string& sig_b64, const std::string& comment) {
  // Base64 text is longer than the bytes it stands for, so a buffer of the text's length is large
  // enough; `len` then gives the real size.
  std::vector<unsigned char> raw(sig_b64.size());
  size_t len = 0;
  sodium_base642bin(raw.data(), raw.size(), sig_b64.data(), sig_b64.size(), nullptr, &len, nullptr,
                    sodium_base64_VARIANT_ORIGINAL);
  std::string text(raw.begin(), raw.begin() + static_cast<long>(len));
  // The leading newline matters: the file starts with "untrusted comment: ", which contains the
  // searched words as well. Adding 1 steps over the newline to the start of the line to be
  // replaced.
  auto at = text.find("\ntrusted comment: ") + 1;
  auto end = text.find('\n', at);
  text.replace(at, end - at, "trusted comment: " + comment);
  return to_base64(text);
}

struct DownloadCase {
  const char* name;
  bool legacy;
  bool other_key;
  bool tamper_package;
  bool tamper_comment;
  std::string error;  // empty: installed
};

TEST_F(UpdaterFixture, OnlyAPackageWhoseSignatureHoldsReachesTheInstaller) {
  const std::vector<DownloadCase> cases = {
      {"pre-hashed signature", false, false, false, false, ""},
      {"legacy signature", true, false, false, false, ""},
      {"another key", false, true, false, false,
       "signature check failed: the package was signed with another key than the trusted one"},
      {"tampered package", false, false, true, false, "signature check failed: the package does not match its signature"},
      {"tampered legacy package", true, false, true, false,
       "signature check failed: the package does not match its signature"},
      {"tampered trusted comment", false, false, false, true,
       "signature check failed: the trusted comment does not match its signature"},
  };
  auto up = updater();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = keys().sign(c.other_key ? keys().other : keys().trusted, kPackage, c.legacy);
    // The new text names no package file either, yet the error expected for this case is about the
    // comment's signature. So that signature has to be checked before the comment's content is
    // read.
    if (c.tamper_comment) sig = with_trusted_comment(sig, "quill-talk test package, changed");
    // One added byte is enough to break the match: 200012 bytes are served where 200011 were
    // signed.
    serve_package(c.tamper_package ? kPackage + "!" : kPackage);
    Installed installed;
    std::vector<std::optional<uint64_t>> totals;
    size_t received = 0;
    bool finished = false;
    svc.clear_log();
    auto r = test::run_task(up->download_and_install(
        offer(sig),
        [&](size_t piece, std::optional<uint64_t> total) {
          received += piece;
          totals.push_back(total);
        },
        [&] { finished = true; }, installed.fn()));
    auto log = svc.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("Accept"), "application/octet-stream");
    // The finish callback reports the end of the transfer, not a good package, so it is expected
    // in the cases with a refused signature too.
    EXPECT_TRUE(finished);
    EXPECT_EQ(received, c.tamper_package ? kPackage.size() + 1 : kPackage.size());
    ASSERT_FALSE(totals.empty());
    // The total is optional because a server may not announce a size. Here it does, and the
    // announced size must agree with the sum of the pieces.
    EXPECT_EQ(totals.back(), received);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().error.chain();
      ASSERT_EQ(installed.count(), 1u);
      EXPECT_EQ(installed.contents[0], kPackage);
      EXPECT_FALSE(std::filesystem::exists(installed.paths[0]));  // removed after the installer ran
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, UpdateFailure::Signature);
      EXPECT_EQ(r.error().error.outer(), c.error);
      EXPECT_EQ(installed.count(), 0u);
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));  // nothing left behind
  }
}

// The signed trusted comment names the package file of the offered version
// and platform: an older release signed with the same key and offered as a
// newer one is refused before the installer sees it.
TEST_F(UpdaterFixture, OnlyAPackageSignedAsTheOfferedVersionIsInstalled) {
  const std::string want = "quill-talk-9.9.9-linux-x86_64.tar.gz";
  struct Case {
    const char* name;
    // This name reaches the updater through minisign's own comment and in no other way. The case
    // with -t signs a file called pkg.tar.gz and is still installed, since its comment names the
    // wanted file; the name in the download address does not count either.
    std::string signed_as;               // the file name given to minisign
    std::optional<std::string> comment;  // the trusted comment; nothing: minisign's own
    bool legacy;
    std::string error;  // empty: installed
  } cases[] = {
      {"minisign's own comment", want, std::nullopt, false, ""},
      {"minisign's own comment, legacy", want, std::nullopt, true, ""},
      {"a comment given with -t", "pkg.tar.gz", "timestamp:1797590652\tfile:" + want, false, ""},
      {"an older release offered as 9.9.9", "quill-talk-0.5.0-linux-x86_64.tar.gz", std::nullopt, false,
       "signature check failed: the package was signed as quill-talk-0.5.0-linux-x86_64.tar.gz, not as the offered " +
           want},
      {"another platform's package", "quill-talk-9.9.9-windows-x86_64.tar.gz", std::nullopt, false,
       "signature check failed: the package was signed as quill-talk-9.9.9-windows-x86_64.tar.gz, not as the "
       "offered " + want},
      {"a comment naming no file", want, "quill-talk 9.9.9", false,
       "signature check failed: the trusted comment names no package file (expected file:" + want + ")"},
  };
  // Every case downloads the same intact bytes signed with the trusted key, so a refusal can only
  // come from the name in the trusted comment.
  serve_package(kPackage);
  auto up = updater();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed installed;
    auto sig = keys().sign(keys().trusted, kPackage, c.legacy, c.signed_as, c.comment);
    // The two empty arguments are the progress and finish callbacks, which a caller may leave out.
    auto r = test::run_task(up->download_and_install(UpdateOffer{"9.9.9", "", svc.url("/download/pkg.tar.gz"), sig},
                                                     {}, {}, installed.fn()));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().error.chain();
      EXPECT_EQ(installed.count(), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, UpdateFailure::Signature);
      EXPECT_EQ(r.error().error.outer(), c.error);
      EXPECT_EQ(installed.count(), 0u);
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
}

TEST_F(UpdaterFixture, DownloadsFollowHttpsRedirectsOnly) {
  serve_package(kPackage);
  auto sig = keys().sign(keys().trusted, kPackage);
  auto up = updater();

  svc.reply("GET", "/download/moved", {.status = 302, .headers = {{"Location", svc.url("/download/pkg.tar.gz")}}});
  Installed installed;
  auto r = test::run_task(up->download_and_install(offer(sig, "/download/moved"), {}, {}, installed.fn()));
  ASSERT_TRUE(r) << r.error().error.chain();
  EXPECT_EQ(installed.count(), 1u);

  // The same server port and package path as in the redirect that worked, but with plain http, so
  // the scheme is what the updater has to object to.
  auto plain = "http://127.0.0.1:" + std::to_string(svc.port()) + "/download/pkg.tar.gz";
  svc.reply("GET", "/download/to-http", {.status = 302, .headers = {{"Location", plain}}});
  r = test::run_task(up->download_and_install(offer(sig, "/download/to-http"), {}, {}, installed.fn()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateFailure::Download);
  // Still 1 from the first download, because both downloads share one recorder.
  EXPECT_EQ(installed.count(), 1u);
}

TEST_F(UpdaterFixture, FailedDownloadsSayWhyAndInstallNothing) {
  auto sig = keys().sign(keys().trusted, kPackage);
  auto up = updater();
  Installed installed;

  svc.reply("GET", "/download/pkg.tar.gz", {.status = 404, .body = "gone"});
  auto r = test::run_task(up->download_and_install(offer(sig), {}, {}, installed.fn()));
  ASSERT_FALSE(r);
  // The kind matters to the apply command: after a download failure it keeps the offer for another
  // try, while after a signature failure it drops it.
  EXPECT_EQ(r.error().kind, UpdateFailure::Download);
  EXPECT_EQ(r.error().error.outer(), "Download request failed with status: 404 Not Found");

  // A stall: the headers promise more than ever comes.
  svc.reply("GET", "/download/pkg.tar.gz",
            {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nthe first bytes", .hold = 60s});
  r = test::run_task(up->download_and_install(offer(sig), {}, {}, installed.fn()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateFailure::Download);
  EXPECT_NE(r.error().error.outer().find("timed out"), std::string::npos) << r.error().error.outer();

  // A malformed signature fails before anything is fetched.
  svc.clear_log();
  // The signature is parsed before the request goes out, so an offer that could never be verified
  // costs no download. The empty request log below shows it.
  r = test::run_task(up->download_and_install(offer("not a signature"), {}, {}, installed.fn()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateFailure::Signature);
  EXPECT_TRUE(svc.requests().empty());

  EXPECT_EQ(installed.count(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// The download has a size cap, a total time limit and needs room: a package
// over the cap (announced or not), one that trickles on past the time limit,
// or one the download folder has no room for fails as a download failure,
// and nothing is installed or left behind.
TEST_F(UpdaterFixture, TheDownloadHasASizeCapATimeLimitAndNeedsRoom) {
  using test::FakeReply;
  using test::FakeStream;
  constexpr uint64_t kCap = 1 << 20;
  auto sig = keys().sign(keys().trusted, kPackage);
  // Makes a free space query that ignores the folder and answers with n bytes, so the tests do not
  // depend on the real disk.
  auto free_bytes = [](uint64_t n) { return [n](const std::filesystem::path&) -> Result<uint64_t> { return n; }; };
  // Sizes in the texts are MiB with one decimal: 200011 bytes show as 0.2 and 1000 bytes as 0.0.
  // An announced size is the room needed; without one the whole cap is, hence 1.0 needed against
  // 0.5 free. Free space equal to the package is enough, and a query that fails does not stop the
  // download.
  struct Case {
    const char* name;
    FakeReply reply;
    std::function<Result<uint64_t>(const std::filesystem::path&)> free_space;
    std::string error;  // the user's text; empty: the download succeeds
    // The whole download's time limit: short only where the limit is what
    // ends it, so a slow machine's connection set-up never reaches it.
    std::chrono::milliseconds total = 20s;
  } cases[] = {
      {"larger than the cap", {.stream = FakeStream{.total = 3 * kCap}}, {},
       "the update package is larger than the limit of 1 MiB"},
      {"announced larger than the cap",
       {.stream = FakeStream{.total = 4096, .content_length = uint64_t(10) << 30}}, {},
       "the update package is larger than the limit of 1 MiB"},
      // 20 kB/s, well above the stall limit, for 5 s.
      {"trickling past the time limit", {.stream = FakeStream{.piece = std::string(100, 'x'), .total = 100000, .pause = 5ms}}, {},
       "timed out", 300ms},
      {"no room for the announced size", {.body = kPackage}, free_bytes(1000),
       "not enough free space for the update: 0.2 MiB needed, 0.0 MiB free"},
      {"no room for the cap when no size is announced", {.stream = FakeStream{.piece = kPackage, .total = kPackage.size()}},
       free_bytes(kCap / 2), "not enough free space for the update: 1.0 MiB needed, 0.5 MiB free"},
      {"room for the announced size", {.body = kPackage}, free_bytes(kPackage.size()), ""},
      {"the free space unknown", {.body = kPackage},
       [](const std::filesystem::path&) -> Result<uint64_t> { return fail("no such query"); }, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cap, the time limit and the free space query are fixed when an updater is built, so each
    // case builds its own.
    auto o = options();
    o.max_package_bytes = kCap;
    o.download_limits.total = c.total;
    // An empty function in the case means that the default query from UpdaterOptions stays in use.
    if (c.free_space) o.free_space = c.free_space;
    auto up = Updater::build(std::move(o));
    ASSERT_TRUE(up) << up.error().chain();
    svc.reply("GET", "/download/pkg.tar.gz", c.reply);
    Installed installed;
    auto r = test::run_task((*up)->download_and_install(offer(sig), {}, {}, installed.fn()));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().error.chain();
      EXPECT_EQ(installed.count(), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, UpdateFailure::Download);
      // Searched for anywhere in the text, since "timed out" is only a part of the message.
      EXPECT_NE(r.error().error.outer().find(c.error), std::string::npos) << r.error().error.outer();
      EXPECT_EQ(installed.count(), 0u);
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
  // The system's answer for the download folder.
  auto available = platform::free_space(tmp.path());
  ASSERT_TRUE(available) << available.error().chain();
  EXPECT_GT(*available, 0u);
  // The loop above sets its own cap and limits, so the defaults are checked here: 256 << 20 is
  // 268435456 bytes, or 256 MiB.
  EXPECT_EQ(UpdaterOptions{}.max_package_bytes, uint64_t(256) << 20);
  EXPECT_EQ(UpdaterOptions{}.download_limits.total, std::chrono::minutes(30));
}

// --- the start-up check and the commands ---------------------------------------

struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<json> envelope;
  std::shared_ptr<Reply> reply() {
    return std::make_shared<Reply>([this](std::string e) {
      std::lock_guard lk(mu);
      envelope = json::parse(e);
      cv.notify_all();
    });
  }
  // Gives nothing when the time runs out. The answer is not taken out, so a second wait returns it
  // again, and a limit of 0 ms just looks whether it is there.
  std::optional<json> wait(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu);
    // The condition is tested before the first sleep, so an answer that came before this call is
    // not missed.
    cv.wait_for(lk, limit, [&] { return envelope.has_value(); });
    return envelope;
  }
};

// Adds the app state that the commands work on. The start-up check fills `pending`, and
// apply_update and dismiss_update empty it; both sides find it, like the environment, through the
// fake app.
struct UpdateCommands : UpdaterFixture {
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  std::shared_ptr<PendingUpdate> pending = std::make_shared<PendingUpdate>();
  Installed installed;
  std::atomic<int> restarts{0};
  // Needs no lock: the install step writes it before the restart counter goes up, and the test
  // reads it only after seeing that counter at 1.
  std::vector<std::string> installed_versions;
  test::LogCapture& logs = test::LogCapture::get();

  void SetUp() override {
    // The log capture is one object for the whole process, so lines from an earlier test would
    // otherwise satisfy logged().
    logs.clear();
    auto env = std::make_shared<UpdateEnv>();
    env->make_updater = [this] {
      auto o = options();
      // One test holds back the package for 2 s, which this window has to outlast.
      o.download_limits.window = 10s;  // a slow first byte is not a stall here
      return Updater::build(std::move(o));
    };
    env->install = [this, install = installed.fn()](const std::filesystem::path& p, const std::string& version) {
      installed_versions.push_back(version);
      return install(p);
    };
    // Counting takes the place of a real restart, so the test process lives on and can look at the
    // state afterwards.
    env->restart = [this](AppHandle&) { ++restarts; };
    app->state().manage(env);
    app->state().manage(pending);
  }
  UpdateEnv env() { return *app->state().get<UpdateEnv>(); }

  // Runs the check to its end before returning, so the log, the slot and the events can be
  // examined straight away.
  void start_up_check() { test::run_task(check_for_update(app, pending, env())); }
  // Starts a command; the answer comes later.
  void start(const std::string& name, Answer& a) {
    CommandRequest req{name, json::object(), "panel", app, a.reply()};
    // A failed ASSERT leaves this helper but not the calling test, which would then go on to wait
    // for an answer.
    ASSERT_TRUE(dispatch_command(req));
  }
  std::optional<UpdateOffer> slot() {
    // The lock is tried and not waited for: a test calls this when no command should be holding
    // the slot, and a slot still held counts as a failure.
    auto g = pending->slot.try_lock();
    EXPECT_TRUE(g);
    return pending->slot.get();
  }
  // Events since the start of the test, in order; the fake app's other operations are left out by
  // their prefix.
  std::vector<std::string> emits() {
    std::vector<std::string> out;
    for (const auto& op : app->ops())
      if (op.rfind("emit", 0) == 0) out.push_back(op);
    return out;
  }
  bool logged(const std::string& line) { return !logs.find(line).empty(); }
};

TEST_F(UpdateCommands, AnOfferIsStoredAndAnnouncedOnce) {
  // "sig" is no real signature, yet the offer is stored and announced. The check passes the
  // signature on as it is, and verifying it is left to the download.
  svc.reply("GET", "/api/update/check", {.body = offer_json("0.7.0", "sig")});
  start_up_check();
  EXPECT_TRUE(logged(" INFO quill_talk: update available: v0.7.0"));
  ASSERT_TRUE(slot());
  EXPECT_EQ(slot()->version, "0.7.0");
  // Comparing the whole list also proves that the event was sent exactly once. The keys appear in
  // alphabetical order because the JSON library sorts them.
  EXPECT_EQ(emits(), (std::vector<std::string>{R"(emit update:available {"notes":"","version":"0.7.0"})"}));
}

TEST_F(UpdateCommands, TheCheckLogsEachOutcome) {
  struct Case {
    const char* name;
    test::FakeReply reply;
    std::string line;
  } cases[] = {
      {"no update", {.status = 204}, " INFO quill_talk: no update available"},
      {"older", {.body = offer_json("0.6.0", "sig")}, " INFO quill_talk: no update available"},
      {"failure", {.status = 503}, " WARN quill_talk: update check failed: update endpoint did not respond"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    svc.reply_once("GET", "/api/update/check", c.reply);
    start_up_check();
    EXPECT_TRUE(logged(c.line));
    EXPECT_FALSE(slot());
    EXPECT_TRUE(emits().empty());
  }
  // An updater that cannot be made: no request at all.
  svc.clear_log();
  logs.clear();
  // The other members stay unset, which is enough here because the check gives up as soon as no
  // updater can be made.
  UpdateEnv broken;
  broken.make_updater = []() -> Result<std::shared_ptr<Updater>> { return fail("bad key"); };
  test::run_task(check_for_update(app, pending, broken));
  EXPECT_TRUE(logged(" WARN quill_talk: updater init failed: bad key"));
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(UpdateCommands, AnEventThatCannotBeSentLeavesTheOfferPending) {
  svc.reply("GET", "/api/update/check", {.body = offer_json("0.7.0", "sig")});
  // Makes the fake app refuse to send events. The failure is expected to cost a warning and
  // nothing more: the offer can still be applied.
  app->failing.insert("emit");
  start_up_check();
  EXPECT_TRUE(logged(" WARN quill_talk: emit update:available failed: emit failed"));
  EXPECT_TRUE(slot());
}

TEST_F(UpdateCommands, ApplyInstallsTheVerifiedPackageAndRestartsWithoutAnswering) {
  serve_package(kPackage);
  // Signed under the default file name, which is the one for 0.7.0 and so fits the offered
  // version.
  svc.reply("GET", "/api/update/check", {.body = offer_json("0.7.0", keys().sign(keys().trusted, kPackage))});
  start_up_check();
  Answer a;
  start("apply_update", a);
  // The command works in the background and the restart is its last step, so once the counter is 1
  // the package, the version and the log lines can be checked without further waiting.
  ASSERT_TRUE(test::eventually([&] { return restarts.load() == 1; }, 20s));
  EXPECT_EQ(installed.count(), 1u);
  EXPECT_EQ(installed.contents[0], kPackage);
  EXPECT_EQ(installed_versions, std::vector<std::string>{"0.7.0"});
  EXPECT_TRUE(logged(" INFO quill_talk: applying update v0.7.0..."));
  EXPECT_TRUE(logged(" INFO quill_talk: update installed, restarting"));
  EXPECT_FALSE(a.wait(100ms));  // no answer: the program restarts
  EXPECT_FALSE(slot());
}

TEST_F(UpdateCommands, ANetworkFailureKeepsTheOfferASignatureFailureDoesNot) {
  auto good = keys().sign(keys().trusted, kPackage);
  svc.reply("GET", "/api/update/check", {.body = offer_json("0.7.0", good)});
  start_up_check();

  // The connection is closed without a reply, for this one request.
  svc.reply_once("GET", "/download/pkg.tar.gz", {.close = true});
  Answer first;
  start("apply_update", first);
  auto e = first.wait();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->contains("err")) << e->dump();
  // The wording of a network error is not fixed, so it is taken from the answer and then looked
  // for in the log: both must carry the same text.
  std::string text = (*e)["err"];
  EXPECT_TRUE(logged(" WARN quill_talk: download_and_install failed: " + text));
  ASSERT_TRUE(slot());  // offered again
  EXPECT_EQ(slot()->version, "0.7.0");

  // A complete download with a bad signature. Trying again could not help, so this time the offer
  // is dropped, and the third apply is told that no update is waiting.
  serve_package(kPackage + "tampered");
  Answer second;
  start("apply_update", second);
  EXPECT_EQ(second.wait(), (json{{"err", "signature check failed: the package does not match its signature"}}));
  EXPECT_FALSE(slot());
  Answer third;
  start("apply_update", third);
  EXPECT_EQ(third.wait(), (json{{"err", "没有待装更新"}}));
  EXPECT_EQ(installed.count(), 0u);
  EXPECT_EQ(restarts.load(), 0);
}

TEST_F(UpdateCommands, ASecondApplyDuringTheDownloadFailsAtOnce) {
  // The 2 s delay keeps the first apply in its download while the second one is sent and answered.
  // Without it the first could finish early, and the check for zero restarts would fail.
  svc.reply("GET", "/download/pkg.tar.gz",
            {.body = kPackage, .headers = {{"Content-Type", "application/octet-stream"}}, .delay = 2s});
  svc.reply("GET", "/api/update/check", {.body = offer_json("0.7.0", keys().sign(keys().trusted, kPackage))});
  start_up_check();
  Answer first, second;
  start("apply_update", first);
  // The log still holds the start-up check, so the second entry is the package request. By then
  // the first command has taken the offer out of the slot, which is why the second finds nothing.
  ASSERT_TRUE(svc.wait_until([](const auto& log) { return log.size() >= 2; }));  // the download has started
  start("apply_update", second);
  EXPECT_EQ(second.wait(), (json{{"err", "没有待装更新"}}));
  EXPECT_EQ(restarts.load(), 0);  // the first is still downloading
  // If the restart never comes, the message shows the answer that the first command gave instead,
  // without waiting for one.
  ASSERT_TRUE(test::eventually([&] { return restarts.load() == 1; }, 20s)) << first.wait(0ms).value_or("none").dump();
  EXPECT_EQ(installed.count(), 1u);
}

TEST_F(UpdateCommands, DismissEmptiesTheSlotAndAlwaysAnswersNull) {
  Answer empty;
  start("dismiss_update", empty);
  // Dismissing with nothing pending is no error and gives the same answer as a real dismissal, so
  // the panel need not know whether an offer was there.
  EXPECT_EQ(empty.wait(), (json{{"ok", nullptr}}));

  Answer nothing;
  start("apply_update", nothing);
  EXPECT_EQ(nothing.wait(), (json{{"err", "没有待装更新"}}));
  // The refusal comes before the log line about applying, so an apply without an offer leaves no
  // trace of an update being started.
  EXPECT_FALSE(logged("applying update"));

  svc.reply("GET", "/api/update/check", {.body = offer_json("0.7.0", "sig")});
  start_up_check();
  ASSERT_TRUE(slot());
  Answer dismissed;
  start("dismiss_update", dismissed);
  EXPECT_EQ(dismissed.wait(), (json{{"ok", nullptr}}));
  EXPECT_FALSE(slot());
  Answer after;
  start("apply_update", after);
  EXPECT_EQ(after.wait(), (json{{"err", "没有待装更新"}}));
  // Waits for at least one request, after which the exact count is taken. The commands before it
  // have been answered by then, so a download started by them would be counted too.
  EXPECT_TRUE(svc.wait_for_requests(1));
  EXPECT_EQ(svc.requests().size(), 1u);  // only the check: nothing was downloaded
}

}  // namespace
