// The cloud recogniser's wire format: one frame per binary WebSocket message.
//
// Client frames: 11 <type<<4|flags> 11 00, a big-endian signed sequence, a
// big-endian payload length and the payload as one gzip member (nothing for
// an empty payload). Server frames: a 4-byte header, a sequence when flags
// bit 0 is set, a length and a gzip or plain JSON payload; error frames
// (type 15) carry a code, a length and a message instead.
//
// Everything here is a pure function: no state, no I/O, no logging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "error.h"

namespace quill::volcano {

using Bytes = std::vector<std::uint8_t>;

// Client message types and flags.
inline constexpr std::uint8_t kFullClientRequest = 1;
inline constexpr std::uint8_t kAudioOnlyRequest = 2;
inline constexpr std::uint8_t kFlagSequence = 1;
inline constexpr std::uint8_t kFlagLast = 3;

// Decompressed server payloads larger than this are refused: a few kB of
// gzip can otherwise expand to gigabytes.
inline constexpr std::size_t kMaxInflatedPayload = 4u << 20;

// One client frame: the 12-byte frame head, then the payload compressed into
// a fresh gzip member (header 1F 8B 08 00 00 00 00 00 00 FF, level 6), or
// nothing at all for an empty payload. Byte 1 is (type << 4) | flags.
Bytes encode_frame(std::uint8_t type, std::uint8_t flags, std::span<const std::uint8_t> payload, std::int32_t sequence);

struct Inflated {
  Bytes bytes;              // what decoded, up to `limit` bytes
  bool over_limit = false;  // the member holds more than `limit` bytes
};

// Decodes the first gzip member of `data`; bytes after it are ignored. Never
// fails: a damaged, truncated or mis-checksummed member gives the bytes that
// decoded before the fault (possibly none).
Inflated gunzip_payload(std::span<const std::uint8_t> data, std::size_t limit = kMaxInflatedPayload);

// Outcomes of reading one server message.
struct FrameIgnored {};
struct FrameResult {
  std::optional<std::string> text;  // result.text when present and a string
  bool last = false;                // flags bit 1: the final package
};
using ServerFrameOutcome = std::variant<FrameIgnored, FrameResult, Error>;

// Reads one received binary message. Too-short messages are ignored; error
// frames give "volcano err code=<code>: <message>" (or "err frame too short
// (<n> bytes)"); a payload that is not JSON gives "parse json payload: ...";
// a payload that inflates beyond kMaxInflatedPayload is an error too.
ServerFrameOutcome parse_server_frame(std::span<const std::uint8_t> message);

// The audio path's conversion: each sample clamped to [-1, 1], times 32767,
// truncated toward zero (NaN gives 0), as 16-bit little-endian PCM.
Bytes pcm16_from_samples(std::span<const float> samples);

// The stream's init request: compact JSON, keys in ascending order, with
// `uid` as user.uid.
std::string init_request_json(const std::string& uid);

}  // namespace quill::volcano
