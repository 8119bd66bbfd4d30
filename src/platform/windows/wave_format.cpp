/*
 * Maps the raw fields of a wave format to a capture configuration, first resolving an extensible
 * format to its plain tag, then choosing the sample format by tag and bit width.
 */
#include "platform/windows/wave_format.h"

#include <fmt/format.h>

namespace quill::platform::win {

Result<InputConfig> input_config_of(const WaveFormatFields& f) {
  uint16_t tag = f.tag;
  if (tag == kWaveFormatExtensible) {
    if (f.extra_size < 22 || !f.sub_standard) return fail("unsupported wave format: extensible with an unknown sub-format");
    tag = f.sub_tag;
  }
  // Refused here so that later code never sees a rate or channel count of zero.
  if (f.channels == 0 || f.rate == 0) return fail(fmt::format("unusable wave format: {} Hz, {} channels", f.rate, f.channels));
  InputConfig c;
  c.sample_rate = f.rate;
  c.channels = f.channels;
  if (tag == kWaveFormatPcm) {
    switch (f.bits) {
      case 8: c.format = SampleFormat::U8; return c;
      case 16: c.format = SampleFormat::I16; return c;
      case 24: c.format = SampleFormat::I24; return c;
      case 32: c.format = SampleFormat::I32; return c;
      case 64: c.format = SampleFormat::I64; return c;
    }
  } else if (tag == kWaveFormatFloat) {
    switch (f.bits) {
      case 32: c.format = SampleFormat::F32; return c;
      case 64: c.format = SampleFormat::F64; return c;
    }
  }
  // Also reached by known tags with other widths: PCM with 20 bits reports tag 0x0001, 20 bits.
  return fail(fmt::format("unsupported wave format: tag 0x{:04x}, {} bits", tag, f.bits));
}

}  // namespace quill::platform::win
