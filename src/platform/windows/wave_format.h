// What a WASAPI mix format means for the capture path: its rate, channels and
// sample format, read from the fields of a WAVEFORMATEX(TENSIBLE) without
// Windows headers, so the rules are testable on their own.
#pragma once

#include <cstdint>

#include "error.h"
#include "platform/audio_source.h"

namespace quill::platform::win {

struct WaveFormatFields {
  uint16_t tag = 0;          // wFormatTag
  uint16_t channels = 0;     // nChannels
  uint32_t rate = 0;         // nSamplesPerSec
  uint16_t bits = 0;         // wBitsPerSample (the container)
  uint16_t extra_size = 0;   // cbSize
  // WAVE_FORMAT_EXTENSIBLE only: the sub-format's tag (the first two bytes
  // of its GUID: 1 PCM, 3 IEEE float) and whether the rest is the standard
  // suffix that makes such a GUID stand for a plain format tag.
  uint16_t sub_tag = 0;
  bool sub_standard = false;
};

inline constexpr uint16_t kWaveFormatPcm = 0x0001;
inline constexpr uint16_t kWaveFormatFloat = 0x0003;
inline constexpr uint16_t kWaveFormatExtensible = 0xFFFE;

// The capture configuration of a mix format: integer PCM by its container
// size (8 U8, 16 I16, 24 I24, 32 I32, 64 I64), IEEE float (32 F32, 64 F64).
// Anything else is an error naming the format.
Result<InputConfig> input_config_of(const WaveFormatFields& f);

}  // namespace quill::platform::win
