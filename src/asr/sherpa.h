// The local streaming recogniser: a Paraformer model run by sherpa-onnx on
// the CPU. The model is loaded once; every utterance gets its own stream,
// decoded while the audio arrives and flushed with half a second of silence
// at the end.
//
// Thread-safety: all operations may be called concurrently. `feed` decodes on
// the caller's thread while holding the object's one mutex; `partial` waits
// for that mutex; `begin` and `finish` hold it only to swap or take the
// stream. The last decode runs on the runtime's blocking pool, on a stream no
// other call can reach.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "asr/asr.h"

namespace quill {

namespace sherpa_capi {
struct OnlineRecognizer;
struct OnlineStream;
}  // namespace sherpa_capi

// Frees a stream with the library's destroy call.
struct SherpaStreamDeleter {
  void operator()(const sherpa_capi::OnlineStream* s) const;
};
using SherpaStream = std::unique_ptr<const sherpa_capi::OnlineStream, SherpaStreamDeleter>;
using SherpaRecognizer = std::shared_ptr<const sherpa_capi::OnlineRecognizer>;

class SherpaAsr : public Asr {
 public:
  // Loads `encoder.int8.onnx`, `decoder.int8.onnx` and `tokens.txt` from
  // `model_dir`. Fails when a file is missing or the model cannot be loaded.
  static Result<std::shared_ptr<SherpaAsr>> create(const std::filesystem::path& model_dir);

  std::string_view name() const override { return "sherpa"; }
  Status begin() override;
  void feed(std::span<const float> samples) override;
  std::string partial() override;
  Task<Result<std::string>> finish(Runtime& runtime) override;

 private:
  explicit SherpaAsr(SherpaRecognizer r) : recognizer(std::move(r)) {}

  SherpaRecognizer recognizer;
  std::mutex mu_;
  SherpaStream active_stream;  // guarded by mu_
};

// The pieces the recogniser is made of, usable on their own (benchmarks):
// loading the model (checks, log lines, errors as for SherpaAsr::create),
// a new stream, and feeding a stream (decoding every ready chunk).
Result<SherpaRecognizer> sherpa_load_recognizer(const std::filesystem::path& model_dir);
SherpaStream sherpa_new_stream(const SherpaRecognizer& recognizer);
void sherpa_feed_stream(const SherpaRecognizer& recognizer, const SherpaStream& stream, std::span<const float> samples);

// The end of an utterance, run on the blocking pool: half a second of
// silence, end of input, decode what is left, read the text. Destroys the
// stream.
std::string sherpa_final_decode(SherpaStream stream, SherpaRecognizer recognizer);

// Builds the local recogniser for `make_recogniser`.
Result<std::shared_ptr<Asr>> make_sherpa_asr(const std::filesystem::path& model_dir);

}  // namespace quill
