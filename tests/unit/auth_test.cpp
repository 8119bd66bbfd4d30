// The stored session (auth.json through the secret store) and the account
// client's session slot.
#include "auth.h"

#include <gtest/gtest.h>

#include <regex>

#include "fakes/fake_secret_store.h"
#include "fakes/log_capture.h"
#include "fakes/secret_watch.h"
#include "test_util.h"

namespace quill {
namespace {

using test::FakeSecretStore;
namespace fs = std::filesystem;

// Binary mode keeps line endings as they are on disk, since the tests compare the text byte for
// byte. A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next step reads it.
void write_file(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The member order matters: file is built from dir, and session refers to secrets, so both must be
// declared earlier. The path lambda captures this, so a Fixture must stay where it was made; a
// copy's session would go on using the original's file.
struct Fixture {
  test::TempDir dir;
  fs::path file = dir.path() / "auth.json";
  FakeSecretStore secrets;
  SessionFile session{[this]() -> Result<fs::path> { return file; }, secrets};
  explicit Fixture(FakeSecretStore::Mode m = FakeSecretStore::Mode::Answering) : secrets(m) {}
};

// The quotes and the non-ASCII name exercise escaping, and the avatar's & must come through
// unescaped.
const AuthSession kUser{"tok-ABC-123-xyz", "o-42", "张三 \"Zhang\"", "https://a.example/x.png?s=1&t=2"};

// Fixes the file byte for byte: key order, two-space indent and no newline at the end.
TEST(SessionFile, TheLayoutIsExact) {
  EXPECT_EQ(serialize_session_file(kUser, "tok"),
            "{\n"
            "  \"session_token\": \"tok\",\n"
            "  \"openid\": \"o-42\",\n"
            "  \"nickname\": \"张三 \\\"Zhang\\\"\",\n"
            "  \"avatar\": \"https://a.example/x.png?s=1&t=2\"\n"
            "}");
  AuthSession odd{"", "a\\b/c", "line\nfeed\ttab\x01\x1f\x7f", "é😀"};
  EXPECT_EQ(serialize_session_file(odd, std::string(kProtectedTokenPrefix) + "00"),
            "{\n"
            "  \"session_token\": \"\\u0001secret-service:00\",\n"
            "  \"openid\": \"a\\\\b/c\",\n"
            "  \"nickname\": \"line\\nfeed\\ttab\\u0001\\u001f\x7f\",\n"
            "  \"avatar\": \"é😀\"\n"
            "}");
}

TEST(SessionFile, WithTheSecretServiceTheFileHoldsOnlyAReference) {
  Fixture f;
  test::SecretWatch::get().watch(kUser.session_token);
  ASSERT_TRUE(f.session.save(kUser));
  std::string text = read_file(f.file);
  EXPECT_EQ(text.find(kUser.session_token), std::string::npos);
  std::smatch m;
  // The pattern matches the escape as text, a backslash followed by u0001. The 32 hex digits after
  // the prefix are the key under which the store holds the real token. The match points into text,
  // so text must stay unchanged while m is in use.
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"re("session_token": "\\u0001secret-service:([0-9a-f]{32})")re")))
      << text;
  EXPECT_EQ(f.secrets.secrets.at(m[1].str()), kUser.session_token);
  EXPECT_EQ(text, serialize_session_file(kUser, std::string(kProtectedTokenPrefix) + m[1].str()));
  EXPECT_EQ(f.session.load(), kUser);

  // Signing in again replaces the file and the secret.
  AuthSession next = kUser;
  next.session_token = "tok-second-session";
  test::SecretWatch::get().watch(next.session_token);
  ASSERT_TRUE(f.session.save(next));
  EXPECT_EQ(f.session.load(), next);
  // A second save must not leave the first session's token behind in the store.
  EXPECT_EQ(f.secrets.secrets.size(), 1u);
}

TEST(SessionFile, WithoutASecretServiceTheTokenStaysInTheFileWithAWarningOnce) {
  auto& logs = test::LogCapture::get();
  logs.clear();
  Fixture f(FakeSecretStore::Mode::Silent);
  ASSERT_TRUE(f.session.save(kUser));
  // The second save is there to show that the warning is not repeated.
  ASSERT_TRUE(f.session.save(kUser));
  EXPECT_EQ(read_file(f.file), serialize_session_file(kUser, kUser.session_token));
#ifndef _WIN32  // file modes exist on Linux only
  EXPECT_EQ(test::mode_of(f.file), 0600u);
#endif
  EXPECT_EQ(logs.find("WARN quill_talk::auth: no Secret Service answered: the session token is stored unprotected")
                .size(),
            1u);
  EXPECT_EQ(f.session.load(), kUser);
}

// A token in clear that starts with the reference prefix would be taken for a reference on the
// next load and looked up in the store. With no service to hold it, saving has to fail, and before
// any file is made.
TEST(SessionFile, ATokenThatLooksLikeAReferenceIsNeverWrittenInClear) {
  Fixture f(FakeSecretStore::Mode::Silent);
  AuthSession s = kUser;
  s.session_token = std::string(kProtectedTokenPrefix) + std::string(32, 'a');
  auto r = f.session.save(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "protect the session token");
  EXPECT_FALSE(fs::exists(f.file));
}

// A service that answers with a refusal is not treated like one that is silent: there is no
// fallback to clear text. The old content survives, so the token must be protected before the file
// is touched.
TEST(SessionFile, ARefusingSecretServiceFailsTheSave) {
  Fixture f(FakeSecretStore::Mode::Refusing);
  write_file(f.file, "old");
  auto r = f.session.save(kUser);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "protect the session token: the default keyring is locked");
  EXPECT_EQ(read_file(f.file), "old");
}

#ifndef _WIN32  // file modes exist on Linux only
// The mode given when a file is created has no effect on one that already exists, so save must
// deal with an earlier 0644 file itself.
TEST(SessionFile, AFileWithAWiderModeIsNarrowed) {
  Fixture f(FakeSecretStore::Mode::Silent);
  write_file(f.file, "x");
  std::filesystem::permissions(f.file, static_cast<std::filesystem::perms>(0644));
  ASSERT_TRUE(f.session.save(kUser));
  EXPECT_EQ(test::mode_of(f.file), 0600u);
}
#endif

// The reader is strict about the object itself: four string members, no key twice even if unknown,
// and nothing but blanks around it. It is lenient about extra keys and does not look for
// duplicates inside their values, as the nested x shows. A token without the prefix is accepted in
// clear even though the store answers.
TEST(SessionFile, ReadsWhatTheRulesAccept) {
  const std::string body = R"("openid": "o", "nickname": "n", "avatar": "a")";
  struct Case {
    const char* name;
    std::string text;
    std::optional<AuthSession> want;
  } cases[] = {
      {"token in clear", "{\"session_token\": \"clear-tok\", " + body + "}", AuthSession{"clear-tok", "o", "n", "a"}},
      {"keys in another order, blanks around",
       " \n\t{\"avatar\": \"a\", \"nickname\": \"n\", \"openid\": \"o\", \"session_token\": \"t\"}\n ",
       AuthSession{"t", "o", "n", "a"}},
      {"an extra key", "{\"session_token\": \"t\", " + body + ", \"extra\": [1, {\"x\": 1, \"x\": 2}]}",
       AuthSession{"t", "o", "n", "a"}},
      {"empty token and texts", R"({"session_token": "", "openid": "", "nickname": "", "avatar": ""})",
       AuthSession{"", "", "", ""}},
      {"escaped and UTF-8 text", R"({"session_token": "t\u0041", "openid": "o", "nickname": "\u5f20三", "avatar": "a"})",
       AuthSession{"tA", "o", "张三", "a"}},
      {"empty file", "", std::nullopt},
      {"not JSON", "session_token=t", std::nullopt},
      {"an array", "[\"t\", \"o\", \"n\", \"a\"]", std::nullopt},
      {"text after the object", "{\"session_token\": \"t\", " + body + "} x", std::nullopt},
      {"a second object", "{\"session_token\": \"t\", " + body + "}{}", std::nullopt},
      {"avatar missing", R"({"session_token": "t", "openid": "o", "nickname": "n"})", std::nullopt},
      {"nickname twice", "{\"session_token\": \"t\", \"nickname\": \"m\", " + body + "}", std::nullopt},
      {"an unknown key twice", "{\"session_token\": \"t\", \"x\": 1, \"x\": 1, " + body + "}", std::nullopt},
      {"a number", R"({"session_token": 5, "openid": "o", "nickname": "n", "avatar": "a"})", std::nullopt},
      {"a null", R"({"session_token": "t", "openid": null, "nickname": "n", "avatar": "a"})", std::nullopt},
      {"invalid UTF-8", "{\"session_token\": \"t\xff\", " + body + "}", std::nullopt},
      {"a byte-order mark", "\xEF\xBB\xBF{\"session_token\": \"t\", " + body + "}", std::nullopt},
      {"a reference nobody stored", "{\"session_token\": \"\\u0001secret-service:" + std::string(32, '0') + "\", " + body + "}",
       std::nullopt},
      {"a damaged reference", "{\"session_token\": \"\\u0001secret-service:XYZ\", " + body + "}", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new fixture per case gives an empty store, so the well-formed reference of zeros finds no
    // secret.
    Fixture f;
    write_file(f.file, c.text);
    EXPECT_EQ(f.session.load(), c.want) << c.name;
  }
}

// Being signed out is a normal state, so load turns both a missing file and a failing path lookup
// into no session without logging. save must not hide the lookup error and returns it unchanged.
TEST(SessionFile, NoFileOrNoFolderGivesNoSessionSilently) {
  auto& logs = test::LogCapture::get();
  logs.clear();
  Fixture f;
  EXPECT_EQ(f.session.load(), std::nullopt);
  FakeSecretStore secrets;
  SessionFile nowhere([]() -> Result<fs::path> { return fail("LOCALAPPDATA missing"); }, secrets);
  EXPECT_EQ(nowhere.load(), std::nullopt);
  auto saved = nowhere.save(kUser);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain(), "LOCALAPPDATA missing");
  EXPECT_TRUE(logs.find("quill_talk::auth").empty());
}

TEST(SessionFile, AReferenceWhoseSecretIsLockedAwayGivesNoSession) {
  Fixture f;
  ASSERT_TRUE(f.session.save(kUser));
  // Switched only after the save, so the file holds a valid reference whose secret cannot be
  // fetched. load must then give no session, never the reference text as if it were a token.
  f.secrets.mode = FakeSecretStore::Mode::Silent;  // locked keyring or no service now
  EXPECT_EQ(f.session.load(), std::nullopt);
}

TEST(AuthJsonPath, IsInThePerUserFolderWhichItCreates) {
  test::TempDir home;
  // Declared after home, so it goes out of scope before the folder it points into.
  test::ScopedDataHome data(home.path() / "data");
  auto p = auth_json_path();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, home.path() / "data" / "quill-talk" / "auth.json");
  EXPECT_TRUE(std::filesystem::is_directory(p->parent_path()));
#ifndef _WIN32  // file modes exist on Linux only
  EXPECT_EQ(test::mode_of(p->parent_path()), 0700u);
#endif
}

// The slot starts with the session given to the constructor. Reading leaves it in place, while
// taking empties it, so a second take finds nothing.
TEST(AuthClient, TheSessionSlot) {
  auto http = HttpClient::build({});
  ASSERT_TRUE(http);
  AuthClient client("https://svc.test", *http, kUser);
  auto rt = std::move(*Runtime::build(1));
  // Runs a coroutine on the runtime and blocks the test thread until its result is there. Called
  // from the runtime's own single thread, it would wait for itself.
  auto run = [&](auto task) { return asio::co_spawn(rt->executor(), std::move(task), asio::use_future).get(); };
  EXPECT_EQ(run(client.current_session()), kUser);
  EXPECT_EQ(run(client.take_session()), kUser);
  EXPECT_EQ(run(client.current_session()), std::nullopt);
  EXPECT_EQ(run(client.take_session()), std::nullopt);
  // Only nullopt means signed out, so code must test whether a session is present and not whether
  // its token is empty.
  AuthSession empty_token{"", "o", "", ""};
  run(client.replace_session(empty_token));
  // An empty token still counts as signed in.
  EXPECT_EQ(run(client.current_session()), empty_token);
  EXPECT_EQ(client.base_url(), "https://svc.test");
}

}  // namespace
}  // namespace quill
