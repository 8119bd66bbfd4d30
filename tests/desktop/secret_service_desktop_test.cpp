// The stored session through the real Secret Service (gnome-keyring, started
// and unlocked by scripts/with-desktop.sh), and the fall-back when none
// answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "auth.h"
#include "fakes/log_capture.h"
#include "fakes/secret_watch.h"
#include "platform/secret_store.h"

using namespace quill;
namespace fs = std::filesystem;

namespace {

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would end
// only the helper and the test would go on.
#define REQUIRE_DESKTOP()                                                                    \
  do {                                                                                       \
    if (!std::getenv("QUILL_TEST_DESKTOP")) GTEST_SKIP() << "needs scripts/with-desktop.sh"; \
  } while (0)

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "quill-secret-XXXXXX").string();
    // mkdtemp overwrites the six X's in the buffer it is given, so tmpl has to be a writable
    // string of its own.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // destructor, which would end the whole test run.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A loaded machine may answer slowly; the product's own bound is asserted apart.
SecretStoreOptions patient(std::string bus_name = SecretStoreOptions{}.bus_name) {
  SecretStoreOptions o;
  o.timeout = std::chrono::seconds(5);
  o.bus_name = std::move(bus_name);
  return o;
}

// Reads only default-constructed options, so it needs no desktop and runs everywhere.
TEST(SecretServiceDesktop, TheBoundOfEachCallIsWellUnderASecond) {
  EXPECT_LE(SecretStoreOptions{}.timeout, std::chrono::milliseconds(500));
  EXPECT_EQ(SecretStoreOptions{}.bus_name, "org.freedesktop.secrets");
}

TEST(SecretServiceDesktop, StoresTheTokenInTheKeyringAndReadsItBack) {
  REQUIRE_DESKTOP();
  TempFolder dir;
  auto file = dir.path / "auth.json";
  auto store = make_secret_store(patient());
  SessionFile session([&]() -> Result<fs::path> { return file; }, *store);
  AuthSession s{"tok-desktop-keyring-5521", "o-1", "李四", ""};
  test::SecretWatch::get().watch(s.session_token);
  auto saved = session.save(s);
  ASSERT_TRUE(saved) << saved.error().chain();
  std::string text = read_file(file);
  EXPECT_EQ(text.find(s.session_token), std::string::npos) << text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"re(\\u0001secret-service:([0-9a-f]{32}))re"))) << text;

  // A fresh store (as at the next start) finds it by the reference.
  auto again = make_secret_store(patient());
  EXPECT_EQ(again->lookup(m[1].str()), s.session_token);
  SessionFile next_start([&]() -> Result<fs::path> { return file; }, *again);
  EXPECT_EQ(next_start.load(), s);

  // A new sign-in replaces the secret: the old reference finds nothing.
  AuthSession s2{"tok-desktop-keyring-second", "o-2", "", ""};
  test::SecretWatch::get().watch(s2.session_token);
  ASSERT_TRUE(session.save(s2));
  // The lookup goes through the store made before this save, so the replacement must show in the
  // keyring itself and not just in the store object that wrote it.
  EXPECT_EQ(again->lookup(m[1].str()), std::nullopt);
  EXPECT_EQ(next_start.load(), s2);
}

TEST(SecretServiceDesktop, WithNoSecretServiceAnsweringTheTokenStaysInTheFile) {
  REQUIRE_DESKTOP();
  // The capture is shared, so it is emptied first; otherwise warnings from earlier tests would
  // count below.
  auto& logs = test::LogCapture::get();
  logs.clear();
  TempFolder dir;
  auto file = dir.path / "auth.json";
  // A bus name that nobody owns and that nothing can start.
  auto store = make_secret_store(patient("org.quill_talk.test.NoSecrets"));
  SessionFile session([&]() -> Result<fs::path> { return file; }, *store);
  AuthSession s{"tok-desktop-fallback-8812", "o", "n", "a"};
  test::SecretWatch::get().watch(s.session_token);
  auto saved = session.save(s);
  ASSERT_TRUE(saved) << saved.error().chain();
  // The token itself is the second argument here, so the file must hold it in plain text, where
  // the keyring case holds a reference.
  EXPECT_EQ(read_file(file), serialize_session_file(s, s.session_token));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; owner-only access matters because the token is readable in
  // this file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Counted before the load and lookup below, so the one warning comes from the save.
  EXPECT_EQ(logs.find("WARN quill_talk::auth: no Secret Service answered").size(), 1u);
  EXPECT_EQ(session.load(), s);
  // The argument has the form of a reference, 32 hex digits, so the missing service is what leaves
  // the lookup empty.
  EXPECT_EQ(store->lookup(std::string(32, '0')), std::nullopt);
}

}  // namespace
