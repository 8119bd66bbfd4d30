#include "asr/sherpa.h"


#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <type_traits>
#include <vector>

#include "asr/sherpa_capi.h"
#include "logging.h"
#include "platform/files.h"
#include "unicode.h"

namespace quill {

namespace capi = sherpa_capi;

namespace {

constexpr std::string_view kTarget = "quill_talk::asr::sherpa";
constexpr int32_t kSampleRate = 16000;
// Half a second of silence flushes the model's look-ahead at the end.
constexpr size_t kTailSamples = 8000;

// The path as the library takes it: the bytes of the native name where names
// are bytes (Linux), UTF-8 where they are UTF-16 (Windows; the library turns
// UTF-8 back into UTF-16 to open the files).
// (A template, so that only the branch of this platform's path type is compiled.)
template <class Path>
std::string library_path(const Path& p) {
  if constexpr (std::is_same_v<typename Path::value_type, char>) {
    return p.native();
  } else {
    const std::u8string u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
  }
}

std::string display(const std::filesystem::path& p) { return unicode::to_valid_utf8(library_path(p)); }

// Hands samples to the stream, in pieces the C interface's count can hold.
void accept(const capi::OnlineStream* s, std::span<const float> samples) {
  constexpr size_t kMax = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  while (!samples.empty()) {
    size_t n = std::min(samples.size(), kMax);
    capi::SherpaOnnxOnlineStreamAcceptWaveform(s, kSampleRate, samples.data(), static_cast<int32_t>(n));
    samples = samples.subspan(n);
  }
}

void decode_ready(const capi::OnlineRecognizer* r, const capi::OnlineStream* s) {
  while (capi::SherpaOnnxIsOnlineStreamReady(r, s) != 0) capi::SherpaOnnxDecodeOnlineStream(r, s);
}

// The stream's current text; "" when the library has no result or its JSON
// does not parse. The text is used as the library gives it.
std::string result_text(const capi::OnlineRecognizer* r, const capi::OnlineStream* s) {
  const char* raw = capi::SherpaOnnxGetOnlineStreamResultAsJson(r, s);
  if (!raw) return "";
  std::string json = unicode::to_valid_utf8(raw);
  capi::SherpaOnnxDestroyOnlineStreamResultJson(raw);
  auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return "";
  auto it = doc.find("text");
  if (it == doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

void SherpaStreamDeleter::operator()(const capi::OnlineStream* s) const {
  if (s) capi::SherpaOnnxDestroyOnlineStream(s);
}

Result<SherpaRecognizer> sherpa_load_recognizer(const std::filesystem::path& model_dir) {
  const std::filesystem::path encoder = model_dir / "encoder.int8.onnx";
  const std::filesystem::path decoder = model_dir / "decoder.int8.onnx";
  const std::filesystem::path tokens = model_dir / "tokens.txt";
  for (const auto* p : {&encoder, &decoder, &tokens}) {
    auto info = platform::file_info(*p);
    if (!info || !*info)
      return fail(fmt::format("sherpa model file missing: {}\nmodel_dir = {}\n需要 encoder.int8.onnx + "
                              "decoder.int8.onnx + tokens.txt",
                              display(*p), display(model_dir)));
  }

  // Zero everything: the library's defaults apply to every field not set here.
  capi::OnlineRecognizerConfig cfg{};
  cfg.feat_config.sample_rate = kSampleRate;
  cfg.feat_config.feature_dim = 80;
  // A path is handed over as its bytes, which is how the library opens it.
  const std::string encoder_arg = library_path(encoder), decoder_arg = library_path(decoder),
                    tokens_arg = library_path(tokens);
  cfg.model_config.paraformer.encoder = encoder_arg.c_str();
  cfg.model_config.paraformer.decoder = decoder_arg.c_str();
  cfg.model_config.tokens = tokens_arg.c_str();
  cfg.model_config.num_threads = 2;
  cfg.model_config.provider = "cpu";
  cfg.model_config.debug = 0;
  cfg.decoding_method = "greedy_search";

  QUILL_LOG_INFO(kTarget, "loading sherpa-onnx Paraformer from {}", display(model_dir));
  auto t0 = std::chrono::steady_clock::now();
  const capi::OnlineRecognizer* raw = capi::SherpaOnnxCreateOnlineRecognizer(&cfg);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  if (!raw) return fail("OnlineRecognizer::create failed");
  QUILL_LOG_INFO(kTarget, "recognizer ready in {:.3f}s", took.count());
  return SherpaRecognizer(raw, [](const capi::OnlineRecognizer* r) { capi::SherpaOnnxDestroyOnlineRecognizer(r); });
}

SherpaStream sherpa_new_stream(const SherpaRecognizer& recognizer) {
  return SherpaStream(capi::SherpaOnnxCreateOnlineStream(recognizer.get()));
}

void sherpa_feed_stream(const SherpaRecognizer& recognizer, const SherpaStream& stream, std::span<const float> samples) {
  accept(stream.get(), samples);
  decode_ready(recognizer.get(), stream.get());
}

Result<std::shared_ptr<SherpaAsr>> SherpaAsr::create(const std::filesystem::path& model_dir) {
  auto r = sherpa_load_recognizer(model_dir);
  if (!r) return fail(std::move(r.error()));
  return std::shared_ptr<SherpaAsr>(new SherpaAsr(std::move(*r)));
}

Status SherpaAsr::begin() {
  // The new stream is made outside the lock; the replaced one is destroyed inside it.
  SherpaStream fresh = sherpa_new_stream(recognizer);
  std::lock_guard lk(mu_);
  active_stream = std::move(fresh);
  return {};
}

void SherpaAsr::feed(std::span<const float> samples) {
  std::lock_guard lk(mu_);
  if (active_stream) sherpa_feed_stream(recognizer, active_stream, samples);
}

std::string SherpaAsr::partial() {
  std::lock_guard lk(mu_);
  if (!active_stream) return "";
  return result_text(recognizer.get(), active_stream.get());
}

Task<Result<std::string>> SherpaAsr::finish(Runtime& runtime) {
  SherpaStream stream;
  {
    std::lock_guard lk(mu_);
    stream = std::move(active_stream);
  }
  if (!stream) co_return fail("no active stream");
  // A named job, not a temporary inside the co_await (see spawn_blocking).
  auto job = [s = std::move(stream), r = recognizer]() mutable {
    return sherpa_final_decode(std::move(s), std::move(r));
  };
  try {
    co_return co_await runtime.spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return fail(fmt::format("sherpa finish join: {}", e.what()));
  }
}

std::string sherpa_final_decode(SherpaStream stream, SherpaRecognizer recognizer) {
  const std::vector<float> tail(kTailSamples, 0.0f);
  accept(stream.get(), tail);
  capi::SherpaOnnxOnlineStreamInputFinished(stream.get());
  // Without this the last chunk (up to about 0.6 s) is never decodable and
  // the end of the speech is lost.
  capi::SherpaOnnxOnlineStreamSetOption(stream.get(), "is_final", "1");
  decode_ready(recognizer.get(), stream.get());
  std::string text = result_text(recognizer.get(), stream.get());
  stream.reset();
  recognizer.reset();
  return text;
}

Result<std::shared_ptr<Asr>> make_sherpa_asr(const std::filesystem::path& model_dir) {
  auto r = SherpaAsr::create(model_dir);
  if (!r) return fail(std::move(r.error()));
  return std::shared_ptr<Asr>(std::move(*r));
}

}  // namespace quill
