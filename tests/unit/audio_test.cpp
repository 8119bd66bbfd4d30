/*
 * Follows microphone audio stage by stage and then end to end: device samples become mono floats,
 * cross a channel, are cut into 0.1 s chunks, checked for level, brought to 16 kHz and fed to a
 * recogniser. The early tests call one stage at a time with hand-worked values. The worker tests
 * fill a channel, close it and run audio_worker on the test thread, while the recorder tests drive
 * start_input_stream through a fake host. Log lines are read from one capture object shared by the
 * tests, so a test that counts them has to clear it first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "audio.h"
#include "fakes/fake_audio_host.h"
#include "fakes/log_capture.h"
#include "fakes/recording_asr.h"

using namespace quill;
using quill::platform::InputConfig;
using quill::platform::SampleFormat;

namespace {

constexpr double kPi = std::numbers::pi;

// Sample i is taken at time (i + offset) / rate, so a second call whose offset is the length of
// the first continues the same wave without a phase jump.
std::vector<float> tone(double freq, double rate, size_t n, double amp = 0.5, size_t offset = 0) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(amp * std::sin(2 * kPi * freq * static_cast<double>(i + offset) / rate));
  return v;
}

std::vector<float> constant(size_t n, float v) { return std::vector<float>(n, v); }

// ---- conversion ------------------------------------------------------------

TEST(AudioConvert, SixteenBitSigned) {
  // The divisor is 32767 on both sides of zero, so the largest value is exactly 1.0 while -32768
  // lands slightly beyond -1.0, at -32768 / 32767 = -1.0000305. Later stages therefore cannot
  // assume samples within [-1, 1].
  struct Case {
    int16_t in;
    float out;
  } cases[] = {{-32768, -1.0000305f}, {32767, 1.0f}, {0, 0.0f}, {16384, 16384.0f / 32767.0f}, {-1, -1.0f / 32767.0f}};
  for (auto c : cases) EXPECT_FLOAT_EQ(i16_to_f32(c.in), c.out) << c.in;
}

TEST(AudioConvert, SixteenBitUnsigned) {
  // Unsigned samples are centred on 32768 and divided by 32768: 49152 gives 16384 / 32768 = 0.5
  // and 0 gives exactly -1.0. Here it is the top end that falls short of 1.0, at 32767 / 32768.
  struct Case {
    uint16_t in;
    float out;
  } cases[] = {{0, -1.0f}, {65535, 0.9999695f}, {32768, 0.0f}, {49152, 0.5f}, {16384, -0.5f}};
  for (auto c : cases) EXPECT_FLOAT_EQ(u16_to_f32(c.in), c.out) << c.in;
}

TEST(AudioConvert, DownmixToMono) {
  // Each output is the mean of one interleaved frame, e.g. (0.3 + 0.6 + 0.9) / 3 = 0.6 for three
  // channels. A channel count of 0 passes the input through like 1, which also keeps it out of the
  // division. A frame that is not complete yields nothing, so a single sample in stereo gives an
  // empty result.
  struct Case {
    std::vector<float> in;
    uint16_t channels;
    std::vector<float> out;
  } cases[] = {
      {{0.1f, 0.2f, 0.3f}, 0, {0.1f, 0.2f, 0.3f}},
      {{0.1f, 0.2f, 0.3f}, 1, {0.1f, 0.2f, 0.3f}},
      {{1.0f, 0.0f, 0.5f, -0.5f}, 2, {0.5f, 0.0f}},
      {{1.0f, 0.0f, 0.5f, -0.5f, 0.9f}, 2, {0.5f, 0.0f}},  // odd length: last sample dropped
      {{0.3f, 0.6f, 0.9f, -0.3f, -0.6f, -0.9f, 1.0f}, 3, {0.6f, -0.6f}},
      {{0.5f}, 2, {}},
      {{}, 2, {}},
  };
  for (const auto& c : cases) {
    auto got = downmix_to_mono(c.in, c.channels);
    // A fatal check, because the loop below indexes both vectors by the length of the result.
    ASSERT_EQ(got.size(), c.out.size()) << "channels " << c.channels;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.out[i]);
  }
}

// Each callback must do the whole job of converting, mixing and sending one block, so the three
// blocks are expected in the order of the calls, already mono.
TEST(AudioConvert, CallbacksConvertMixAndSend) {
  auto [tx, rx] = make_sample_channel();
  // The fifth value has no partner in its stereo frame and must vanish: two samples are expected
  // from these five.
  const int16_t i16[] = {-32768, 32767, 0, 0, 100};  // stereo, odd
  const uint16_t u16[] = {0, 65535, 32768, 32768};
  const float f32[] = {0.25f, 0.75f};
  on_input_i16(tx, 2, i16);
  on_input_u16(tx, 2, u16);
  on_input_f32(tx, 1, f32);
  // The initialisers run one after another, left to right, so b1, b2 and b3 match the i16, u16 and
  // f32 calls.
  auto b1 = rx.recv(), b2 = rx.recv(), b3 = rx.recv();
  ASSERT_TRUE(b1 && b2 && b3);
  ASSERT_EQ(b1->size(), 2u);
  // The two extremes do not cancel exactly, because the signed scale reaches a little below -1.0.
  // The mean is about -0.000015, not 0.
  EXPECT_FLOAT_EQ((*b1)[0], (-1.0000305f + 1.0f) / 2.0f);
  EXPECT_FLOAT_EQ((*b1)[1], 0.0f);
  ASSERT_EQ(b2->size(), 2u);
  EXPECT_FLOAT_EQ((*b2)[0], (-1.0f + 0.9999695f) / 2.0f);
  EXPECT_FLOAT_EQ((*b2)[1], 0.0f);
  EXPECT_EQ(*b3, (std::vector<float>{0.25f, 0.75f}));
}

TEST(AudioChannel, ClosesWhenSenderGoesAndDropsWhenReceiverGoes) {
  {
    auto [tx, rx] = make_sample_channel();
    // The sender is moved into the lambda so that its lifetime ends with the thread's work. If a
    // sender stayed alive in this scope, the last recv below would have no end of stream to
    // report.
    std::thread producer([tx = std::move(tx)]() mutable {
      for (int i = 0; i < 3; ++i) tx.send({static_cast<float>(i)});
    });  // the sender is destroyed when the thread's lambda is
    // Joining first means the three blocks are already queued and the sender is gone before
    // anything is read. Closing must not discard queued blocks: they come out first, and only then
    // does recv return nullopt.
    producer.join();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rx.recv(), std::vector<float>{static_cast<float>(i)});
    EXPECT_EQ(rx.recv(), std::nullopt);
  }
  {
    auto [tx, rx] = make_sample_channel();
    { auto gone = std::move(rx); }
    // The receiver was destroyed at the end of the inner block, so send reports false. This is how
    // a producer learns that nobody is listening any more.
    EXPECT_FALSE(tx.send({1.0f}));
  }
}

// ---- chunks ------------------------------------------------------------------

TEST(AudioChunks, CutsWholeChunksInOrder) {
  // With chunks of 4, the blocks of 3, 2, 0 and 9 samples make 14 in total. The second block
  // completes one chunk and leaves one sample held, the empty block changes nothing, and the last
  // brings the held count to 10, which gives two more chunks and a rest of 2. One append can
  // complete several chunks, so next is called until it returns false.
  ChunkBuffer buf(4);
  std::vector<float> frame;
  std::vector<std::vector<float>> got;
  for (auto block : std::vector<std::vector<float>>{{0, 1, 2}, {3, 4}, {}, {5, 6, 7, 8, 9, 10, 11, 12, 13}}) {
    buf.append(block);
    while (buf.next(frame)) got.push_back(frame);
  }
  EXPECT_EQ(got, (std::vector<std::vector<float>>{{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}}));
  EXPECT_EQ(buf.held(), 2u);
  EXPECT_EQ(buf.take_rest(), (std::vector<float>{12, 13}));
  // take_rest hands over the remainder and empties the buffer, so the same tail cannot be fed
  // twice.
  EXPECT_EQ(buf.held(), 0u);
  EXPECT_FALSE(buf.next(frame));
}

// ---- level -------------------------------------------------------------------

TEST(AudioLevel, Rms) {
  EXPECT_FLOAT_EQ(chunk_rms(constant(100, 0.5f)), 0.5f);
  // At 48 samples a period, 4800 samples are exactly 100 periods, so the mean square is 1/2 with
  // no error from a partial period.
  EXPECT_NEAR(chunk_rms(tone(1000, 48000, 4800, 1.0)), 1.0 / std::sqrt(2.0), 1e-4);
  // An empty chunk has no mean, and the result is NaN, not 0. The status rules below treat a NaN
  // level as silence.
  EXPECT_TRUE(std::isnan(chunk_rms(std::vector<float>{})));
}

// The rules are driven by runs of equal chunks. The 20th silent chunk before any signal emits
// no-signal once, with one warning. The first signal after that emits recording. Once signal has
// been heard, later silence stays quiet however long it lasts, as in the run of 25 silent, 1 loud
// and 40 silent chunks.
TEST(AudioLevel, StatusRules) {
  const std::string no_signal = R"({"message":"未检测到声音 — 检查麦克风/权限","phase":"no-signal"})";
  const std::string recording = R"({"phase":"recording"})";
  struct Case {
    const char* what;
    // The fields are the silent chunk count, whether signal has been heard, and whether no-signal
    // was emitted. The rebuilt recorder starts with the second one set, so 50 silent chunks
    // produce no event.
    LevelState start;
    std::vector<std::pair<int, float>> runs;  // (chunks, level)
    std::vector<std::string> events;
    int warn_lines;
  } cases[] = {
      {"silence throughout", {}, {{100, 0.0f}}, {no_signal}, 1},
      {"19 silent chunks", {}, {{19, 0.001f}}, {}, 0},
      {"silence 1 s then speech", {}, {{10, 0.0f}, {5, 0.1f}, {30, 0.0f}}, {}, 0},
      {"silence 2.5 s then speech", {}, {{25, 0.0f}, {1, 0.1f}, {40, 0.0f}, {3, 0.2f}}, {no_signal, recording}, 1},
      {"just above the threshold is signal", {}, {{1, 0.00501f}, {30, 0.0f}}, {}, 0},
      {"just below the threshold is silence", {}, {{20, 0.00499f}}, {no_signal}, 1},
      {"not a number is silence", {}, {{20, std::nanf("")}}, {no_signal}, 1},
      {"rebuilt recorder", {0, true, false}, {{50, 0.0f}}, {}, 0},
  };
  auto& log = test::LogCapture::get();
  for (const auto& c : cases) {
    log.clear();
    test::EventLog events;
    EmitEvent emit = events.emitter();
    // check_level changes the state it is given, so one state is carried through all the runs of a
    // case and a new copy is taken for the next case.
    LevelState st = c.start;
    for (auto [n, level] : c.runs)
      for (int i = 0; i < n; ++i) check_level(constant(4800, level), st, emit);
    // Payloads are compared as exact text and in order, so a changed key order in the JSON or a
    // repeated event fails here.
    EXPECT_EQ(events.payloads(), c.events) << c.what;
    for (const auto& e : events.events()) EXPECT_EQ(e.name, "voice:status");
    auto warns = log.find("WARN quill_talk::engine: mic silence > 2s, emitted no-signal");
    EXPECT_EQ(static_cast<int>(warns.size()), c.warn_lines) << c.what;
  }
}

// Pins the exact chunk at which the event fires and the state on both sides of it. Chunks here
// have 1600 samples instead of 4800, which shows that the rule counts chunks and not samples.
TEST(AudioLevel, NoSignalAfterTheTwentiethChunk) {
  test::EventLog events;
  EmitEvent emit = events.emitter();
  LevelState st;
  for (int i = 1; i <= 19; ++i) check_level(constant(1600, 0.0f), st, emit);
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(st.silent_chunks, 19u);
  check_level(constant(1600, 0.0f), st, emit);
  EXPECT_EQ(events.events().size(), 1u);
  EXPECT_EQ(st, (LevelState{20, false, true}));
  check_level(constant(1600, 0.3f), st, emit);
  // Signal resets the count and marks signal as heard, but the emitted flag stays set.
  EXPECT_EQ(st, (LevelState{0, true, true}));
}

// ---- resampler -------------------------------------------------------------------

// Runs `in` through a 48 kHz -> 16 kHz resampler in chunks of 4800.
std::vector<float> resample_48k(const std::vector<float>& in) {
  // The ratio is output rate over input rate, so 1/3 here. The third argument fixes the length
  // that process accepts per call.
  auto r = SincResampler::make(16000.0 / 48000.0, 2.0, 4800, 1);
  EXPECT_TRUE(r.has_value());
  std::vector<float> out;
  // Only whole chunks are run, so a remainder in the input would be left out. process appends to
  // out, which is how the pieces join into one signal.
  for (size_t i = 0; i + 4800 <= in.size(); i += 4800)
    EXPECT_TRUE(r->process(std::span<const float>(in).subspan(i, 4800), out).has_value());
  return out;
}

double rms_of(std::span<const float> v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s / static_cast<double>(v.size()));
}

TEST(AudioResampler, ToneKeepsItsFrequencyWithHalfTheSincLengthOfLatency) {
  const auto in = tone(1000, 48000, 48000);  // 1 s
  const auto out = resample_48k(in);
  // At a ratio of 1/3, 48000 input samples give 16000, give or take the rounding at the ends.
  ASSERT_NEAR(static_cast<double>(out.size()), 16000.0, 2.0);
  // Output sample m is the input 128 input samples earlier: time (3m - 128) / 48000.
  double worst = 0;
  // Starting at m = 200 puts the compared input position at 3 * 200 - 128 = 472, well clear of the
  // abrupt start of the tone, where the filter still sees the zeros before it.
  for (size_t m = 200; m < out.size(); ++m) {
    const double expected = 0.5 * std::sin(2 * kPi * 1000 * (3.0 * static_cast<double>(m) - 128.0) / 48000.0);
    worst = std::max(worst, std::abs(out[m] - expected));
  }
  EXPECT_LT(worst, 1e-3);
  // Before the latency has passed, the output is the zeros before the first sample.
  for (size_t m = 0; m < 25; ++m) EXPECT_LT(std::abs(out[m]), 1e-3) << m;
}

// Compares the RMS of the output with that of the input tone, 0.5 / sqrt(2). A tone above 8 kHz
// that got through would fold back into the audible band, 9000 Hz turning up as 7000 Hz, and this
// RMS would show it.
TEST(AudioResampler, FrequencyResponse) {
  struct Case {
    double freq;
    double min_gain_db;
    double max_gain_db;
  } cases[] = {
      // pass band up to the cutoff at 7600 Hz (-6 dB there)
      {100, -0.01, 0.01}, {1000, -0.01, 0.01}, {4000, -0.01, 0.01}, {6500, -0.01, 0.01}, {7000, -0.3, 0.0},
      {7600, -6.5, -5.5},
      // above the new Nyquist frequency of 8 kHz
      {8500, -400, -60}, {9000, -400, -120}, {12000, -400, -120}, {16000, -400, -120}, {23000, -400, -120},
  };
  for (auto c : cases) {
    const auto out = resample_48k(tone(c.freq, 48000, 48000));
    // The first 400 outputs are skipped because the sudden start of the tone spreads over many
    // frequencies and would swamp limits as low as -120 dB.
    const double gain_db = 20 * std::log10(rms_of(std::span<const float>(out).subspan(400)) / (0.5 / std::sqrt(2.0)));
    EXPECT_GE(gain_db, c.min_gain_db) << c.freq << " Hz";
    EXPECT_LE(gain_db, c.max_gain_db) << c.freq << " Hz";
  }
}

TEST(AudioResampler, ParametersAndLengths) {
  struct Case {
    uint32_t rate;
    // The cutoff is a fraction of the input's Nyquist frequency. When the rate goes down it is
    // scaled by the ratio: for 48 kHz, 0.95 / 3 of 24000 Hz is 7600 Hz. When the rate goes up from
    // 8 kHz there is nothing to fold back, so it stays at 0.95.
    double cutoff;
    size_t per_chunk_min, per_chunk_max;
  } cases[] = {
      {48000, 0.95 / 3.0, 1600, 1600},
      {44100, 0.95 * 16000.0 / 44100.0, 1600, 1601},
      {8000, 0.95, 1599, 1601},
      {96000, 0.95 / 6.0, 1600, 1600},
  };
  for (auto c : cases) {
    const size_t chunk = c.rate / 10;
    auto r = SincResampler::make(16000.0 / c.rate, 2.0, chunk, 1);
    ASSERT_TRUE(r) << c.rate;
    EXPECT_NEAR(r->cutoff(), c.cutoff, 1e-12) << c.rate;
    std::vector<float> out;
    size_t total = 0;
    for (int i = 0; i < 50; ++i) {
      // Cleared on each pass because process appends, and the size is meant to be that of one
      // chunk.
      out.clear();
      ASSERT_TRUE(r->process(constant(chunk, 0.1f), out));
      // The first chunk is left out of the per-chunk limits but still counts in the total.
      if (i > 0) {
        EXPECT_GE(out.size(), c.per_chunk_min) << c.rate;
        EXPECT_LE(out.size(), c.per_chunk_max) << c.rate;
      }
      total += out.size();
    }
    // 5 s in, 5 s out (the first 128 input samples' worth being the zeros before the start).
    EXPECT_NEAR(static_cast<double>(total), 80000.0, 2.0) << c.rate;
    EXPECT_NEAR(out.back(), 0.1f, 1e-4) << "unity gain at 0 Hz, " << c.rate;
  }
}

TEST(AudioResampler, Errors) {
  EXPECT_FALSE(SincResampler::make(0.0, 2.0, 4800, 1));
  // NaN needs its own case, since a test such as ratio <= 0 is false for it and would let it
  // through.
  EXPECT_FALSE(SincResampler::make(std::nan(""), 2.0, 4800, 1));
  EXPECT_FALSE(SincResampler::make(1.0 / 3, 0.5, 4800, 1));
  EXPECT_FALSE(SincResampler::make(1.0 / 3, 2.0, 0, 1));
  EXPECT_FALSE(SincResampler::make(1.0 / 3, 2.0, 4800, 2));
  auto r = SincResampler::make(1.0 / 3, 2.0, 4800, 1);
  ASSERT_TRUE(r);
  std::vector<float> out;
  auto s = r->process(constant(4799, 0.0f), out);
  ASSERT_FALSE(s);
  EXPECT_EQ(fmt::format("{}", s.error()), "expected 4800 input samples, got 4799");
  // A call with the wrong length must leave the output untouched, so the caller does not end up
  // with part of a chunk.
  EXPECT_TRUE(out.empty());
}

// ---- worker ----------------------------------------------------------------------

struct WorkerRun {
  std::shared_ptr<test::RecordingAsr> asr = std::make_shared<test::RecordingAsr>();
  test::EventLog events;
};

// Feeds `blocks` to a worker at `rate` and waits for it to end.
void run_worker(WorkerRun& run, uint32_t rate, const std::vector<std::vector<float>>& blocks, LevelState level = {}) {
  auto [tx, rx] = make_sample_channel();
  for (const auto& b : blocks) tx.send(b);
  { auto closing = std::move(tx); }
  audio_worker(std::move(rx), rate, run.asr, run.events.emitter(), level);
}

TEST(AudioWorker, At16kHzChunksAndTailAreFedUnchanged) {
  auto& log = test::LogCapture::get();
  log.clear();
  WorkerRun run;
  // 3900 samples make two chunks of 1600 and a tail of 700. The values repeat only after 97
  // samples, so a sample lost, doubled or moved at a chunk border shows up in the comparison
  // below.
  std::vector<float> all(1600 * 2 + 700);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<float>(i % 97) / 1000.0f;
  // Blocks of irregular length, as devices deliver them.
  std::vector<std::vector<float>> blocks;
  for (size_t i = 0; i < all.size(); i += 441)
    blocks.emplace_back(all.begin() + i, all.begin() + std::min(all.size(), i + 441));
  run_worker(run, 16000, blocks);
  auto chunks = run.asr->chunks();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 1600u);
  EXPECT_EQ(chunks[1].size(), 1600u);
  EXPECT_EQ(chunks[2].size(), 700u);  // the tail, without added zeros
  EXPECT_EQ(run.asr->samples(), all);
  EXPECT_EQ(log.find("DEBUG quill_talk::audio: audio worker flushed tail: 700/1600").size(), 1u);
}

TEST(AudioWorker, At48kHzChunksAreResampled) {
  auto& log = test::LogCapture::get();
  log.clear();
  WorkerRun run;
  auto in = tone(1000, 48000, 48000);
  std::vector<std::vector<float>> blocks;
  // Five blocks of 960 fill one chunk of 4800, so the 50 blocks give ten chunks with nothing left
  // over.
  for (size_t i = 0; i < in.size(); i += 960) blocks.emplace_back(in.begin() + i, in.begin() + i + 960);
  run_worker(run, 48000, blocks);
  auto chunks = run.asr->chunks();
  ASSERT_EQ(chunks.size(), 10u);
  for (const auto& c : chunks) EXPECT_EQ(c.size(), 1600u);
  // The same samples as the resampler gives on its own.
  EXPECT_EQ(run.asr->samples(), resample_48k(in));
  // An exact chunk boundary leaves no tail.
  EXPECT_TRUE(log.find("flushed tail").empty());
  EXPECT_TRUE(run.events.events().empty());
}

// A recording shorter than a chunk must still reach the recogniser. When resampling is needed the
// tail has to be filled up to a full chunk, because process takes no other length, so 100 samples
// at 44.1 kHz still come out as about 1600. At 16 kHz no resampler is involved and the tail keeps
// its length.
TEST(AudioWorker, ShortRecordingIsAllTail) {
  struct Case {
    uint32_t rate;
    size_t captured;
    const char* line;
    size_t fed_min, fed_max;
  } cases[] = {
      {48000, 3360, "audio worker flushed tail: 3360/4800", 1600, 1600},  // 70 ms, padded to a chunk
      {16000, 1120, "audio worker flushed tail: 1120/1600", 1120, 1120},
      {44100, 100, "audio worker flushed tail: 100/4410", 1599, 1601},
  };
  auto& log = test::LogCapture::get();
  for (auto c : cases) {
    log.clear();
    WorkerRun run;
    run_worker(run, c.rate, {constant(c.captured, 0.2f)});
    EXPECT_GE(run.asr->total(), c.fed_min) << c.rate;
    EXPECT_LE(run.asr->total(), c.fed_max) << c.rate;
    EXPECT_EQ(run.asr->chunks().size(), 1u);
    EXPECT_EQ(log.find(c.line).size(), 1u) << c.line;
    EXPECT_TRUE(run.events.events().empty()) << "the tail has no level check";
  }
}

TEST(AudioWorker, SilenceSendsNoSignalOnceAndRebuiltRecorderNever) {
  for (bool rebuilt : {false, true}) {
    WorkerRun run;
    std::vector<std::vector<float>> blocks(50, constant(4800, 0.0f));  // 5 s of silence
    run_worker(run, 48000, blocks, LevelState{0, rebuilt, false});
    EXPECT_EQ(run.events.events().size(), rebuilt ? 0u : 1u);
    // Silence is reported but still fed: all 50 chunks reach the recogniser in both cases.
    EXPECT_EQ(run.asr->total(), 50u * 1600u);
  }
}

// ---- recorder -------------------------------------------------------------------

struct StartCase {
  const char* what;
  std::function<void(test::FakeAudioHost&)> setup;
  // The outermost message alone, as "{}" prints it; chain is the "{:#}" form with the causes
  // appended.
  std::string outer;
  std::string chain;
};

// Breaks the start at successive points, from finding the device to starting the stream, and
// expects the error to name that point while nothing is left running.
TEST(AudioRecorder, StartFailures) {
  using Dev = test::FakeAudioHost::Device;
  StartCase cases[] = {
      {"no device", [](auto& h) { h.device.reset(); }, "no default input device", "no default input device"},
      {"server unreachable", [](auto& h) { h.host_error = Error("Connection refused").context("connect to sound server"); },
       "no default input device", "no default input device: connect to sound server: Connection refused"},
      {"config unreadable",
       [](auto& h) { h.device = Dev{.config = tl::unexpected(Error("device busy"))}; },
       "default config", "default config: device busy"},
      {"24-bit device",
       [](auto& h) { h.device = Dev{.config = InputConfig{48000, 2, SampleFormat::I24}}; },
       "unsupported sample format: I24", "unsupported sample format: I24"},
      {"rate too low",
       [](auto& h) { h.device = Dev{.config = InputConfig{4000, 1, SampleFormat::I16}}; },
       "unsupported sample rate: 4000 Hz", "unsupported sample rate: 4000 Hz"},
      {"build fails", [](auto& h) { h.device = Dev{.build_error = Error("no such device")}; }, "no such device",
       "no such device"},
      {"start fails", [](auto& h) { h.device = Dev{.start_error = Error("access denied")}; }, "start input stream",
       "start input stream: access denied"},
  };
  auto& log = test::LogCapture::get();
  for (const auto& c : cases) {
    log.clear();
    test::FakeAudioHost host;
    c.setup(host);
    auto asr = std::make_shared<test::RecordingAsr>();
    auto rec = start_input_stream(asr, nullptr, LevelState{}, host);
    ASSERT_FALSE(rec) << c.what;
    EXPECT_EQ(fmt::format("{}", rec.error()), c.outer) << c.what;
    EXPECT_EQ(fmt::format("{:#}", rec.error()), c.chain) << c.what;
    // When the start itself fails, a stream has already been built, so the error path must release
    // it.
    EXPECT_EQ(host.built.load(), host.released.load()) << c.what << ": every stream made is released";
    EXPECT_FALSE(host.capturing()) << c.what;
    // Only the local pointer may remain. A worker left waiting on its channel would keep a second
    // reference.
    EXPECT_EQ(asr.use_count(), 1) << c.what << ": no worker holds the recogniser";
  }
  log.clear();
  test::FakeAudioHost host;
  // The format is one that gets rejected, yet the line is expected, so the device is logged before
  // its format is checked. A device without a name must not stop that.
  host.device = Dev{.name = std::nullopt, .config = InputConfig{48000, 2, SampleFormat::I24}};
  ASSERT_FALSE(start_input_stream(std::make_shared<test::RecordingAsr>(), nullptr, LevelState{}, host));
  EXPECT_EQ(log.find("INFO quill_talk::audio: recording from \"<unknown>\" 48000Hz 2ch fmt=I24").size(), 1u);
}

TEST(AudioRecorder, EachSampleFormatReachesTheRecogniser) {
  struct Case {
    SampleFormat format;
    uint16_t channels;
  } cases[] = {{SampleFormat::I16, 1}, {SampleFormat::U16, 2}, {SampleFormat::F32, 2}};
  for (auto c : cases) {
    test::FakeAudioHost host;
    host.device = test::FakeAudioHost::Device{.config = InputConfig{16000, c.channels, c.format}};
    auto asr = std::make_shared<test::RecordingAsr>();
    auto rec = start_input_stream(asr, nullptr, LevelState{}, host);
    ASSERT_TRUE(rec) << fmt::format("{:#}", rec.error());
    ASSERT_TRUE((*rec)->capturing());
    // 0.25 s of full-scale positive samples in blocks of 10 ms.
    const size_t frames = 160;
    for (int b = 0; b < 25; ++b) {
      if (c.format == SampleFormat::I16) {
        // Blocks are interleaved, so a block holds frames times channels values. Since the
        // channels are equal, their mean is the same value again.
        std::vector<int16_t> v(frames * c.channels, 32767);
        ASSERT_TRUE(host.deliver<int16_t>(v));
      } else if (c.format == SampleFormat::U16) {
        std::vector<uint16_t> v(frames * c.channels, 49152);
        ASSERT_TRUE(host.deliver<uint16_t>(v));
      } else {
        std::vector<float> v(frames * c.channels, 0.5f);
        ASSERT_TRUE(host.deliver<float>(v));
      }
    }
    // The samples are read right after this returns, so it must stop capture and also wait until
    // the worker has fed the tail.
    stop_recorder(**rec);
    EXPECT_FALSE((*rec)->capturing());
    EXPECT_FALSE(host.capturing());
    auto samples = asr->samples();
    // 25 blocks of 160 frames are 4000 samples, whatever the channel count.
    ASSERT_EQ(samples.size(), 25u * frames);  // two chunks and a 800-sample tail
    const float want = c.format == SampleFormat::I16 ? 1.0f : 0.5f;
    for (float s : samples) ASSERT_FLOAT_EQ(s, want);
  }
}

TEST(AudioRecorder, StreamErrorIsLoggedAndCaptureGoesOn) {
  auto& log = test::LogCapture::get();
  log.clear();
  test::FakeAudioHost host;
  auto asr = std::make_shared<test::RecordingAsr>();
  auto rec = start_input_stream(asr, nullptr, LevelState{}, host);
  ASSERT_TRUE(rec);
  // The error comes before the block, so the delivery and the total below show that the stream
  // outlives it.
  ASSERT_TRUE(host.fail_stream("device unplugged"));
  std::vector<float> block(9600, 0.1f);
  ASSERT_TRUE(host.deliver<float>(block));
  stop_recorder(**rec);
  EXPECT_EQ(log.find("WARN quill_talk::audio: audio stream error: device unplugged").size(), 1u);
  // At 48 kHz in stereo, 9600 values are 4800 frames, one whole chunk, which becomes 1600 samples.
  EXPECT_EQ(asr->total(), 1600u);
}

TEST(AudioRecorder, DiscardedRecorderReleasesItsStreamAndItsWorkerEnds) {
  test::FakeAudioHost host;
  auto asr = std::make_shared<test::RecordingAsr>();
  auto rec = start_input_stream(asr, nullptr, LevelState{}, host);
  ASSERT_TRUE(rec);
  std::vector<float> block(9600 * 3, 0.1f);
  ASSERT_TRUE(host.deliver<float>(block));
  // Destroys the Recorder without stop_recorder. The stream must be released by the time this
  // returns, but the worker is not waited for, hence the wait with a time limit at the end.
  rec->reset();
  EXPECT_EQ(host.released.load(), 1);
  EXPECT_FALSE(host.capturing());
  // The worker goes on alone and feeds what was captured.
  EXPECT_TRUE(asr->wait_for_samples(4800, std::chrono::seconds(10)));
}

// The marker stands in for a recorder but captures nothing, so stopping it must return at once and
// leave it as it was.
TEST(AudioRecorder, DeviceLostMarkerHasNothingToStop) {
  auto lost = Recorder::device_lost();
  EXPECT_FALSE(lost->capturing());
  stop_recorder(*lost);
  EXPECT_FALSE(lost->capturing());
}

}  // namespace
