// Our own declarations of the part of the sherpa-onnx C interface that the
// local recogniser uses (online recogniser and stream), for the pinned
// library version 2.0.3 on x86-64. The library ships no header; the layout
// below is checked field by field at compile time so that an upgrade that
// moves a field breaks the build instead of a user's start-up.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quill::sherpa_capi {

struct FeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
};

struct TransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

struct ParaformerModelConfig {
  const char* encoder;
  const char* decoder;
};

struct SingleModelConfig {
  const char* model;
};

struct OnlineModelConfig {
  TransducerModelConfig transducer;
  ParaformerModelConfig paraformer;
  SingleModelConfig zipformer2_ctc;
  const char* tokens;
  int32_t num_threads;
  const char* provider;
  int32_t debug;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* tokens_buf;
  int32_t tokens_buf_size;
  SingleModelConfig nemo_ctc;
  SingleModelConfig t_one_ctc;
};

struct CtcFstDecoderConfig {
  const char* graph;
  int32_t max_active;
};

struct HomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};

struct OnlineRecognizerConfig {
  FeatureConfig feat_config;
  OnlineModelConfig model_config;
  const char* decoding_method;
  int32_t max_active_paths;
  int32_t enable_endpoint;
  float rule1_min_trailing_silence;
  float rule2_min_trailing_silence;
  float rule3_min_utterance_length;
  const char* hotwords_file;
  float hotwords_score;
  CtcFstDecoderConfig ctc_fst_decoder_config;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  const char* hotwords_buf;
  int32_t hotwords_buf_size;
  HomophoneReplacerConfig hr;
};

// Opaque handles owned by the library.
struct OnlineRecognizer;
struct OnlineStream;

#define QUILL_SHERPA_AT(field, off) \
  static_assert(offsetof(OnlineRecognizerConfig, field) == (off), "sherpa-onnx layout: " #field)
static_assert(sizeof(OnlineRecognizerConfig) == 0x110, "sherpa-onnx layout: recogniser config size");
static_assert(sizeof(OnlineModelConfig) == 136, "sherpa-onnx layout: model config size");
QUILL_SHERPA_AT(feat_config.sample_rate, 0x00);
QUILL_SHERPA_AT(feat_config.feature_dim, 0x04);
QUILL_SHERPA_AT(model_config, 0x08);
QUILL_SHERPA_AT(model_config.transducer.encoder, 0x08);
QUILL_SHERPA_AT(model_config.transducer.decoder, 0x10);
QUILL_SHERPA_AT(model_config.transducer.joiner, 0x18);
QUILL_SHERPA_AT(model_config.paraformer.encoder, 0x20);
QUILL_SHERPA_AT(model_config.paraformer.decoder, 0x28);
QUILL_SHERPA_AT(model_config.zipformer2_ctc.model, 0x30);
QUILL_SHERPA_AT(model_config.tokens, 0x38);
QUILL_SHERPA_AT(model_config.num_threads, 0x40);
QUILL_SHERPA_AT(model_config.provider, 0x48);
QUILL_SHERPA_AT(model_config.debug, 0x50);
QUILL_SHERPA_AT(model_config.model_type, 0x58);
QUILL_SHERPA_AT(model_config.modeling_unit, 0x60);
QUILL_SHERPA_AT(model_config.bpe_vocab, 0x68);
QUILL_SHERPA_AT(model_config.tokens_buf, 0x70);
QUILL_SHERPA_AT(model_config.tokens_buf_size, 0x78);
QUILL_SHERPA_AT(model_config.nemo_ctc.model, 0x80);
QUILL_SHERPA_AT(model_config.t_one_ctc.model, 0x88);
QUILL_SHERPA_AT(decoding_method, 0x90);
QUILL_SHERPA_AT(max_active_paths, 0x98);
QUILL_SHERPA_AT(enable_endpoint, 0x9c);
QUILL_SHERPA_AT(rule1_min_trailing_silence, 0xa0);
QUILL_SHERPA_AT(rule2_min_trailing_silence, 0xa4);
QUILL_SHERPA_AT(rule3_min_utterance_length, 0xa8);
QUILL_SHERPA_AT(hotwords_file, 0xb0);
QUILL_SHERPA_AT(hotwords_score, 0xb8);
QUILL_SHERPA_AT(ctc_fst_decoder_config.graph, 0xc0);
QUILL_SHERPA_AT(ctc_fst_decoder_config.max_active, 0xc8);
QUILL_SHERPA_AT(rule_fsts, 0xd0);
QUILL_SHERPA_AT(rule_fars, 0xd8);
QUILL_SHERPA_AT(blank_penalty, 0xe0);
QUILL_SHERPA_AT(hotwords_buf, 0xe8);
QUILL_SHERPA_AT(hotwords_buf_size, 0xf0);
QUILL_SHERPA_AT(hr.dict_dir, 0xf8);
QUILL_SHERPA_AT(hr.lexicon, 0x100);
QUILL_SHERPA_AT(hr.rule_fsts, 0x108);
#undef QUILL_SHERPA_AT

extern "C" {
// NULL when the model cannot be loaded.
const OnlineRecognizer* SherpaOnnxCreateOnlineRecognizer(const OnlineRecognizerConfig* config);
void SherpaOnnxDestroyOnlineRecognizer(const OnlineRecognizer* recognizer);

const OnlineStream* SherpaOnnxCreateOnlineStream(const OnlineRecognizer* recognizer);
void SherpaOnnxDestroyOnlineStream(const OnlineStream* stream);

void SherpaOnnxOnlineStreamAcceptWaveform(const OnlineStream* stream, int32_t sample_rate, const float* samples,
                                          int32_t n);
// Nonzero while enough input waits to decode one more chunk.
int32_t SherpaOnnxIsOnlineStreamReady(const OnlineRecognizer* recognizer, const OnlineStream* stream);
void SherpaOnnxDecodeOnlineStream(const OnlineRecognizer* recognizer, const OnlineStream* stream);
void SherpaOnnxOnlineStreamInputFinished(const OnlineStream* stream);
void SherpaOnnxOnlineStreamSetOption(const OnlineStream* stream, const char* key, const char* value);

// The current result as JSON text (free with the function below), or NULL.
const char* SherpaOnnxGetOnlineStreamResultAsJson(const OnlineRecognizer* recognizer, const OnlineStream* stream);
void SherpaOnnxDestroyOnlineStreamResultJson(const char* json);
}

}  // namespace quill::sherpa_capi
