// The local recogniser with the real sherpa-onnx library and the tiny test
// model in tests/data/tiny-paraformer: a low tone decodes as "低" tokens, a
// high one as "高", silence as nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <functional>
#include <random>
#include <regex>
#include <thread>

#include "asr/sherpa.h"
#include "fakes/log_capture.h"
#include "test_util.h"

using namespace quill;
namespace fs = std::filesystem;

namespace {

const fs::path kModel = fs::path(QUILL_FIXTURES) / "tiny-paraformer";
// At 16000 samples a second this is 0.1 s of audio, so a one-second clip arrives in ten calls.
constexpr size_t kChunk = 1600;  // what the recorder hands over per call

std::vector<float> tone(double hz, double seconds) {
  std::vector<float> s(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / 16000.0));
  return s;
}

std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<size_t>(seconds * 16000), 0.0f); }

// A last piece shorter than a chunk is cut to what is left, and an empty clip leads to no feed
// call at all.
void feed_chunks(Asr& asr, std::span<const float> s) {
  for (size_t i = 0; i < s.size(); i += kChunk) asr.feed(s.subspan(i, std::min(kChunk, s.size() - i)));
}

// One runtime serves the whole suite, built before the first test and released after the last. The
// recogniser is loaded by each test for itself, so no utterance carries over between tests.
struct Sherpa : ::testing::Test {
  static void SetUpTestSuite() { runtime = std::move(*Runtime::build(2)); }
  static void TearDownTestSuite() { runtime.reset(); }
  static std::unique_ptr<Runtime> runtime;

  std::shared_ptr<SherpaAsr> load(const fs::path& dir = kModel) {
    // A failed load is reported here without ending the test, and the caller gets null. That is
    // why the tests assert on the pointer before using it. The error text is evaluated just when
    // the expectation fails.
    auto r = SherpaAsr::create(dir);
    EXPECT_TRUE(r) << r.error().chain();
    return r ? *r : nullptr;
  }
  Result<std::string> finish(Asr& asr) {
    // The coroutine runs on the runtime's threads while the calling thread blocks on the future.
    return asio::co_spawn(runtime->executor(), asr.finish(*runtime), asio::use_future).get();
  }
  // Runs one whole utterance: begin, the samples in chunks, finish. It can be called again on the
  // same recogniser, because each call opens a new utterance.
  std::string recognise(Asr& asr, std::span<const float> samples) {
    EXPECT_TRUE(asr.begin());
    feed_chunks(asr, samples);
    auto text = finish(asr);
    EXPECT_TRUE(text) << text.error().chain();
    // The placeholder matches none of the expected texts, so a failed finish cannot pass for
    // silence.
    return text.value_or("<error>");
  }
};
std::unique_ptr<Runtime> Sherpa::runtime;

struct Clip {
  const char* what;
  std::vector<float> samples;
  std::string text;
};

// A model folder whose name is not ASCII (a user name in the profile path,
// a folder the user named) loads and decodes the same: the library gets the
// path in the encoding it opens files with.
TEST_F(Sherpa, LoadsAModelFromAFolderWithANonAsciiName) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / fs::path(u8"模型 ü");
  fs::create_directories(dir);
  for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"}) fs::copy_file(kModel / f, dir / f);
  auto asr = load(dir);
  ASSERT_TRUE(asr);
  EXPECT_EQ(recognise(*asr, tone(5000, 1.0)), "高高高高");
}

TEST_F(Sherpa, RecognisesTheTestModelsTokens) {
  auto asr = load();
  ASSERT_TRUE(asr);
  EXPECT_EQ(asr->name(), "sherpa");
  const Clip clips[] = {
      {"1 s of 300 Hz", tone(300, 1.0), "低低低低"},
      {"1 s of 5 kHz", tone(5000, 1.0), "高高高高"},
      {"1 s of silence", silence(1.0), ""},
      {"no samples", {}, ""},
      // Shorter than one decoding chunk: only the end-of-input flush decodes it.
      {"0.3 s of 300 Hz", tone(300, 0.3), "低"},
      {"1.3 s of 300 Hz", tone(300, 1.3), "低低低低低"},
  };
  // All clips go through one recogniser in turn, so text left over from one would show in the
  // next; silence follows a clip that decodes to four tokens.
  for (const auto& c : clips) EXPECT_EQ(recognise(*asr, c.samples), c.text) << c.what;
}

TEST_F(Sherpa, ASecondBeginDiscardsTheFirstUtterance) {
  auto asr = load();
  ASSERT_TRUE(asr);
  ASSERT_TRUE(asr->begin());
  feed_chunks(*asr, tone(5000, 1.0));
  // Without text at this point, the empty partial after the second begin would prove nothing.
  EXPECT_NE(asr->partial(), "");  // the first utterance was under way
  ASSERT_TRUE(asr->begin());
  EXPECT_EQ(asr->partial(), "");
  feed_chunks(*asr, tone(300, 1.0));
  auto text = finish(*asr);
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_EQ(*text, "低低低低");
}

TEST_F(Sherpa, FinishTwiceFailsAndLeavesNoUtterance) {
  auto asr = load();
  ASSERT_TRUE(asr);
  EXPECT_EQ(recognise(*asr, tone(300, 1.0)), "低低低低");
  // The first finish used up the utterance, so this one has no stream to end and reports that as
  // an error instead of returning empty text.
  auto again = finish(*asr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(), "no active stream");
  feed_chunks(*asr, tone(300, 1.0));
  EXPECT_EQ(asr->partial(), "");
  EXPECT_FALSE(finish(*asr));
  // The samples fed after the end went nowhere.
  ASSERT_TRUE(asr->begin());
  // An utterance that is begun and finished without samples gives empty text, so anything kept
  // from the stray feed would appear here.
  EXPECT_EQ(*finish(*asr), "");
}

TEST_F(Sherpa, FeedAndPartialBeforeAnyBeginDoNothing) {
  auto asr = load();
  ASSERT_TRUE(asr);
  feed_chunks(*asr, tone(300, 1.0));
  EXPECT_EQ(asr->partial(), "");
  auto r = finish(*asr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "no active stream");
  ASSERT_TRUE(asr->begin());
  EXPECT_EQ(*finish(*asr), "");
}

TEST_F(Sherpa, PartialGrowsWhileAnotherThreadFeeds) {
  auto asr = load();
  ASSERT_TRUE(asr);
  ASSERT_TRUE(asr->begin());
  const auto audio = tone(300, 3.0);
  // 3 s make 48000 samples, which is 30 chunks with nothing left over.
  const size_t chunks = audio.size() / kChunk;
  std::atomic<size_t> fed{0}, reads{0};
  std::thread feeder([&] {
    for (size_t i = 0; i < chunks; ++i) {
      asr->feed(std::span<const float>(audio).subspan(i * kChunk, kChunk));
      fed.store(i + 1);
      // Let the poller see every step before going on.
      for (size_t seen = reads.load(); reads.load() < seen + 1;) std::this_thread::yield();
    }
  });
  // Starts with the empty text, so the first words that appear already have a predecessor to be
  // compared with.
  std::vector<std::string> seen{""};
  while (fed.load() < chunks) {
    std::string p = asr->partial();
    ++reads;
    if (p != seen.back()) seen.push_back(p);
  }
  feeder.join();
  // Every change adds to the text, never rewrites it.
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GT(seen[i].size(), seen[i - 1].size()) << seen[i];
    // A reverse search limited to position 0 is a prefix test: the newer text must begin with the
    // whole of the older one. The sizes above are in bytes, three for each of these characters in
    // UTF-8.
    EXPECT_EQ(seen[i].rfind(seen[i - 1], 0), 0u) << seen[i];
  }
  // The empty first entry counts too, so four entries mean at least three separate steps of
  // growth.
  EXPECT_GE(seen.size(), 4u) << "the text grew in steps while the audio arrived";
  EXPECT_EQ(seen.back(), asr->partial());
  auto text = finish(*asr);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind(seen.back(), 0), 0u);
  EXPECT_GT(text->size(), seen.back().size()) << "the flush decodes the last chunk";
}

TEST_F(Sherpa, LoadingLogsTheFolderAndTheTime) {
  auto& log = test::LogCapture::get();
  log.clear();
  ASSERT_TRUE(load());
  auto mine = log.find(" quill_talk::asr::sherpa: ");
  // One line before loading and one after it; a further line from the recogniser would fail the
  // test.
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_NE(mine[0].find(" INFO quill_talk::asr::sherpa: loading sherpa-onnx Paraformer from " + kModel.string() + "\n"),
            std::string::npos)
      << mine[0];
  EXPECT_TRUE(std::regex_search(mine[1], std::regex(" INFO quill_talk::asr::sherpa: recognizer ready in [0-9]+\\.[0-9]{3}s\n$")))
      << mine[1];
}

struct Missing {
  std::vector<const char*> absent;
  // The one file the message names. When several are absent it is the first in the order encoder,
  // decoder, tokens, as the case with all three gone shows.
  const char* named;
};

TEST_F(Sherpa, AMissingFileIsNamedInTheMessage) {
  const Missing cases[] = {
      {{"encoder.int8.onnx", "tokens.txt"}, "encoder.int8.onnx"},
      {{"decoder.int8.onnx"}, "decoder.int8.onnx"},
      {{"tokens.txt"}, "tokens.txt"},
      {{"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"}, "encoder.int8.onnx"},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    fs::path dir = tmp.path() / "model";
    // Each case damages its own copy, so the shared fixture stays whole. Without a recursive
    // option the copy takes the files directly in the folder.
    fs::copy(kModel, dir);
    for (const char* f : c.absent) fs::remove(dir / f);
    auto r = SherpaAsr::create(dir);
    ASSERT_FALSE(r) << c.named;
    EXPECT_EQ(r.error().chain(), "sherpa model file missing: " + (dir / c.named).string() + "\nmodel_dir = " +
                                     dir.string() + "\n需要 encoder.int8.onnx + decoder.int8.onnx + tokens.txt");
  }
}

TEST_F(Sherpa, ARelativeFolderIsLookedUpFromTheWorkingFolder) {
  auto r = SherpaAsr::create("no-such-model-folder");
  ASSERT_FALSE(r);
  // Just the first line is compared: the message quotes the path as it was given, still relative.
  EXPECT_EQ(r.error().outer().substr(0, r.error().outer().find('\n')),
            "sherpa model file missing: " + (fs::path("no-such-model-folder") / "encoder.int8.onnx").string());
}

TEST_F(Sherpa, AFolderNameThatIsNotUtf8LoadsAndIsShownWithReplacements) {
  test::TempDir tmp;
  // The byte 0xff cannot occur in valid UTF-8, so the name can be opened as raw bytes but not
  // printed unchanged.
  fs::path dir = tmp.path() / "model-\xff";
  fs::copy(kModel, dir);
  auto asr = load(dir);
  ASSERT_TRUE(asr);
  EXPECT_EQ(recognise(*asr, tone(300, 1.0)), "低低低低");
  // Removing a file afterwards is a way to get a message that quotes the folder name; the load
  // above needed it in place.
  fs::remove(dir / "tokens.txt");
  auto r = SherpaAsr::create(dir);
  ASSERT_FALSE(r);
  // The folder's own separator: a slash on Linux, a backslash on Windows.
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  const std::string shown = tmp.path().string() + sep + "model-\uFFFD";
  EXPECT_EQ(r.error().chain(), "sherpa model file missing: " + shown + sep + "tokens.txt\nmodel_dir = " + shown +
                                   "\n需要 encoder.int8.onnx + decoder.int8.onnx + tokens.txt");
}

std::string random_bytes(size_t n) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST_F(Sherpa, ADamagedModelFailsToLoad) {
  struct Damage {
    const char* what;
    std::function<void(const fs::path&)> apply;
  };
  const Damage cases[] = {
      {"random encoder", [](const fs::path& d) { test::write_file(d / "encoder.int8.onnx", random_bytes(4475)); }},
      {"random decoder", [](const fs::path& d) { test::write_file(d / "decoder.int8.onnx", random_bytes(544)); }},
      {"truncated encoder",
       [](const fs::path& d) { test::write_file(d / "encoder.int8.onnx", test::read_file(kModel / "encoder.int8.onnx").substr(0, 2000)); }},
      {"empty encoder", [](const fs::path& d) { test::write_file(d / "encoder.int8.onnx", ""); }},
      // A folder passes the existence check; the library then refuses it.
      {"folder as encoder",
       [](const fs::path& d) {
         // The file has to go first, because a directory cannot be created under a name that a
         // file already holds.
         fs::remove(d / "encoder.int8.onnx");
         fs::create_directory(d / "encoder.int8.onnx");
       }},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    fs::path dir = tmp.path() / "model";
    fs::copy(kModel, dir);
    c.apply(dir);
    test::StderrCapture quiet;  // the library explains its refusal on stderr
    auto r = SherpaAsr::create(dir);
    ASSERT_FALSE(r) << c.what;
    // Every kind of damage ends in the same short message, with no mention of a missing file: the
    // files exist, and it is the library that turns them down.
    EXPECT_EQ(r.error().chain(), "OnlineRecognizer::create failed") << c.what;
  }
}

}  // namespace
