/*
 * Runs the config loader, updater and TOML writer against real files. The fixture points the data
 * home at a fresh temporary folder, so a case starts without a config file and load_config finds
 * just what the test wrote. The load cases check the values, the outermost error context and the
 * bytes left on disk, because a load must not change an existing file. The update cases check the
 * rewritten file, and the ConfigText cases compare text forms without the fixture.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "config.h"
#include "test_util.h"
#include "unicode.h"

using namespace quill;
using quill::test::read_file;
using quill::test::write_file;

namespace {

struct ConfigTest : ::testing::Test {
  // Must stay above data, whose initializer uses tmp.path(). Members are destroyed in reverse
  // order, so the data home override ends before the folder goes.
  test::TempDir tmp;
  test::ScopedDataHome data{tmp.path() / "data"};
  std::filesystem::path dir() const { return tmp.path() / "data" / "quill-talk"; }
  std::filesystem::path file() const { return dir() / "config.toml"; }
};

TEST_F(ConfigTest, FirstLoadCreatesFolderAndExactDefaultFile) {
  auto cfg = load_config();
  ASSERT_TRUE(cfg) << cfg.error().chain();
  std::string model = unicode::path_text(dir() / "models" / "paraformer-online-bilingual");
  // A path with backslashes (Windows) is written as a literal string.
  std::string quoted = model.find('\\') == std::string::npos ? "\"" + model + "\"" : "'" + model + "'";
  // The whole text is compared, so key order, spacing and the final newline count too. A new file
  // says autostart_args_migrated = true, while a file without that key loads as false, as the next
  // test shows.
  EXPECT_EQ(read_file(file()), "polish_model = \"qwen-flash\"\n"
                               "sherpa_model_dir = " + quoted + "\n"
                               "asr_engine = \"volcano\"\n"
                               "auto_enter = false\n"
                               "ptt_key = \"RAlt\"\n"
                               "autostart_default_applied = false\n"
                               "autostart_args_migrated = true\n");
  EXPECT_TRUE(cfg->autostart_args_migrated);
  EXPECT_FALSE(cfg->autostart_default_applied);
#ifndef _WIN32  // file modes exist on Linux only
  EXPECT_EQ(test::mode_of(dir()), 0700u);
  EXPECT_EQ(test::mode_of(file()), 0600u);
#endif
}

TEST_F(ConfigTest, MissingKeysTakeDefaultsAndFileStaysUntouched) {
  write_file(file(), "ptt_key = \"F8\"\n");
  auto cfg = load_config();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->ptt_key, "F8");
  EXPECT_EQ(cfg->polish_model, "qwen-flash");
  EXPECT_EQ(cfg->asr_engine, "volcano");
  EXPECT_EQ(cfg->sherpa_model_dir, dir() / "models" / "paraformer-online-bilingual");
  EXPECT_FALSE(cfg->autostart_default_applied);
  EXPECT_FALSE(cfg->autostart_args_migrated);
  EXPECT_EQ(read_file(file()), "ptt_key = \"F8\"\n");

  // An empty file is valid TOML and is not a missing file: it loads with the defaults, and no
  // default text is written into it.
  write_file(file(), "");
  cfg = load_config();
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->autostart_args_migrated);
  EXPECT_EQ(read_file(file()), "");
}

TEST_F(ConfigTest, ParseErrorsCarryTheirContext) {
  // A wrong type, a repeated key and text that is not TOML all end in the same outer context.
  struct Case {
    const char* text;
    const char* outer;
  } cases[] = {
      {"auto_enter = \"yes\"\n", "parse config"},
      {"ptt_key = 5\n", "parse config"},
      {"ptt_key = \"F8\"\nptt_key = \"F9\"\n", "parse config"},
      {"this is not toml", "parse config"},
      {"sherpa_model_dir = 3\n", "parse config"},
  };
  for (const auto& c : cases) {
    write_file(file(), c.text);
    auto cfg = load_config();
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().outer(), c.outer) << c.text;
    // Two texts at least: the outer context and a cause below it.
    EXPECT_GE(cfg.error().texts().size(), 2u) << c.text;
  }
  // The bytes FF FE are not UTF-8, so this fails while reading, before the parser runs, and
  // carries the other context.
  write_file(file(), "ptt_key = \"\xff\xfe\"\n");
  auto bad = load_config();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().outer(), "read config");
}

TEST_F(ConfigTest, UnreadableFileIsAnErrorAndNeverOverwritten) {
#ifdef _WIN32
  const bool folder_in_place = true;  // no mode there makes a file unreadable to its owner
#else
  const bool folder_in_place = ::geteuid() == 0;  // root reads any file
#endif
  if (folder_in_place) {
    // Make the path unreadable in another way: a folder in its place.
    std::filesystem::create_directories(file());
  } else {
    write_file(file(), "ptt_key = \"F8\"\n");
    // Written first and locked afterwards, since the test could not write to it once the
    // permissions are gone.
    std::filesystem::permissions(file(), std::filesystem::perms::none);
  }
  auto cfg = load_config();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().outer(), "read config");
  // An unreadable file must not be taken for a missing one, or the defaults would replace the
  // user's settings.
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(ConfigTest, NoPerUserFolderIsAnError) {
  // Replaces the fixture's data home with none for the length of this test. The expected message
  // names LOCALAPPDATA on both platforms.
  test::ScopedDataHome none(std::nullopt);
  auto cfg = load_config();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().chain(), "LOCALAPPDATA not found");
  // Without a data folder the model path falls back to one relative to the working directory.
  EXPECT_EQ(default_model_dir(), std::filesystem::path("./models/paraformer-online-bilingual"));
  EXPECT_FALSE(history_path());
}

TEST_F(ConfigTest, UpdateRewritesWholeFileAndDropsUnknownKeys) {
  write_file(file(), "# comment\nextra = [1, 2]\nptt_key = \"F8\"\n");
  // The update loads the file, applies the change and writes the known keys back, so ptt_key
  // survives while the comment and the extra key do not.
  ASSERT_TRUE(update_config([](AppConfig& c) { c.auto_enter = true; }));
  auto text = read_file(file());
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("comment"), std::string::npos);
  EXPECT_NE(text.find("auto_enter = true\n"), std::string::npos);
  EXPECT_NE(text.find("ptt_key = \"F8\"\n"), std::string::npos);
  // The key was absent and loaded as false; the rewrite now states that false in the file.
  EXPECT_NE(text.find("autostart_args_migrated = false\n"), std::string::npos);
  // No temporary file is left behind.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// Unlike load_config, an update needs an existing file.
TEST_F(ConfigTest, UpdateOfMissingFileFailsWithoutCreatingDefaults) {
  auto s = update_config([](AppConfig& c) { c.auto_enter = true; });
  ASSERT_FALSE(s);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST(ConfigText, StringFormsFollowTheContent) {
  // Plain text gets double quotes, and a backslash switches to a literal string. With both a
  // backslash and a single quote the literal form cannot hold the text, so a\b' goes back to
  // double quotes with the backslash doubled. A line break selects the triple-quoted forms, whose
  // first newline TOML drops on reading.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"qwen-flash", "\"qwen-flash\""},
      {"C:\\Users\\user\\AppData", "'C:\\Users\\user\\AppData'"},
      {"a\\b'", "\"a\\\\b'\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"bell\x07", "\"bell\\u0007\""},
      {"two\nlines", "\"\"\"\ntwo\nlines\"\"\""},
      {"back\\slash\nline", "'''\nback\\slash\nline'''"},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(toml_string(c.in), c.out) << c.in;
}

TEST(ConfigText, SerializeParseRoundTrip) {
  AppConfig cfg;
  // A quote and a line break in one value, so the multi-line form has to come back unchanged as
  // well.
  cfg.polish_model = "m\"odel\n2";
  cfg.sherpa_model_dir = std::filesystem::path(u8"/tmp/中文 dir\\x");
  cfg.asr_engine = "sherpa";
  cfg.auto_enter = true;
  cfg.ptt_key = "Ctrl+Shift+F8";
  cfg.autostart_default_applied = true;
  auto text = serialize_app_config(cfg);
  ASSERT_TRUE(text);
  auto back = parse_app_config(*text);
  ASSERT_TRUE(back) << back.error().chain() << "\n" << *text;
  EXPECT_EQ(*back, cfg);

#ifdef _WIN32
  cfg.sherpa_model_dir = std::wstring(L"/tmp/\xD800");  // a lone surrogate: no Unicode text
#else
  // FF cannot occur in UTF-8, so this path has no TOML text and serializing must fail instead of
  // changing it.
  cfg.sherpa_model_dir = std::string("/tmp/\xff");
#endif
  auto bad = serialize_app_config(cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().outer(), "path contains invalid UTF-8 characters");
}

}  // namespace
