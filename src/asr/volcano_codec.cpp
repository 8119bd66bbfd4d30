#include "asr/volcano_codec.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <cmath>
#include <cstring>

#include "unicode.h"

namespace quill::volcano {
namespace {

constexpr std::size_t kHeaderSize = 4;

void put_be32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

// A level-6 gzip compressor, reset before every member. deflateReset gives
// the same state as a new compressor (nothing carries from one frame to the
// next) without giving its buffers back: allocating them anew for every
// 100 ms chunk made the heap grow and shrink, costing milliseconds per frame.
class Compressor {
 public:
  Compressor() {
    // windowBits 15 + 16 selects the gzip wrapper.
    if (deflateInit2(&zs_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  }
  ~Compressor() { deflateEnd(&zs_); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // One gzip member with the fixed header (no name, no time, OS 255).
  Bytes gzip(std::span<const std::uint8_t> in) {
    deflateReset(&zs_);
    gz_header head{};
    head.os = 255;
    deflateSetHeader(&zs_, &head);
    Bytes out(deflateBound(&zs_, static_cast<uLong>(in.size())));
    zs_.next_in = const_cast<Bytef*>(in.data());
    zs_.avail_in = static_cast<uInt>(in.size());
    zs_.next_out = out.data();
    zs_.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs_, Z_FINISH);
    out.resize(zs_.total_out);
    // deflateBound guarantees room for the whole member in one call.
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip: output larger than its bound");
    return out;
  }

 private:
  z_stream zs_{};
};

Bytes gzip(std::span<const std::uint8_t> in) {
  thread_local Compressor compressor;
  return compressor.gzip(in);
}

Bytes maybe_gunzip(std::span<const std::uint8_t> bytes, bool& over_limit) {
  if (!bytes.empty() && bytes[0] == 0x1F) {
    auto inflated = gunzip_payload(bytes);
    over_limit = inflated.over_limit;
    return std::move(inflated.bytes);
  }
  over_limit = false;
  return Bytes(bytes.begin(), bytes.end());
}

// result.text when the document is {"result": {"text": "<string>", ...}, ...}.
std::optional<std::string> result_text(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto r = doc.find("result");
  if (r == doc.end() || !r->is_object()) return std::nullopt;
  auto t = r->find("text");
  if (t == r->end() || !t->is_string()) return std::nullopt;
  return t->get<std::string>();
}

}  // namespace

Bytes encode_frame(std::uint8_t type, std::uint8_t flags, std::span<const std::uint8_t> payload, std::int32_t sequence) {
  Bytes body = payload.empty() ? Bytes{} : gzip(payload);
  Bytes frame;
  frame.reserve(12 + body.size());
  frame.push_back(0x11);
  frame.push_back(static_cast<std::uint8_t>((type << 4) | flags));
  frame.push_back(0x11);
  frame.push_back(0x00);
  put_be32(frame, static_cast<std::uint32_t>(sequence));
  put_be32(frame, static_cast<std::uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

Inflated gunzip_payload(std::span<const std::uint8_t> data, std::size_t limit) {
  Inflated out;
  z_stream zs{};
  // windowBits 15 + 16: a gzip member only, with its header fields and trailer checked.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return out;
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT32_MAX));
  // One byte beyond the limit tells "exactly at the limit" from "more".
  const std::size_t want = limit + 1;
  std::uint8_t buf[64 * 1024];
  for (;;) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t got = sizeof buf - zs.avail_out;
    std::size_t room = want - out.bytes.size();
    out.bytes.insert(out.bytes.end(), buf, buf + std::min(got, room));
    if (out.bytes.size() > limit) {
      out.bytes.resize(limit);
      out.over_limit = true;
      break;
    }
    if (rc == Z_STREAM_END || rc != Z_OK) break;  // done, damaged, or out of input
    if (got == 0 && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  return out;
}

ServerFrameOutcome parse_server_frame(std::span<const std::uint8_t> msg) {
  const std::size_t n = msg.size();
  if (n < kHeaderSize) return FrameIgnored{};
  const std::uint8_t b1 = msg[1];

  if (b1 >= 0xF0) {
    if (n < 12) return Error(fmt::format("err frame too short ({} bytes)", n - kHeaderSize));
    std::uint32_t code = be32(msg, 4);
    std::size_t size = std::min<std::size_t>(be32(msg, 8), n - 12);
    bool over_limit = false;
    Bytes text = maybe_gunzip(msg.subspan(12, size), over_limit);
    std::string_view raw(reinterpret_cast<const char*>(text.data()), text.size());
    return Error(fmt::format("volcano err code={}: {}", code, unicode::to_valid_utf8(raw)));
  }

  const std::size_t off = (b1 & 0x01) ? 4 : 0;
  if (n < 8 + off) return FrameIgnored{};
  const std::size_t size = be32(msg, kHeaderSize + off);
  if (n - (8 + off) < size) return FrameIgnored{};
  bool over_limit = false;
  Bytes payload = maybe_gunzip(msg.subspan(8 + off, size), over_limit);
  if (over_limit)
    return Error(fmt::format("server payload larger than {} bytes when decompressed", kMaxInflatedPayload));

  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(payload.begin(), payload.end());
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what()).context("parse json payload");
  }
  return FrameResult{result_text(doc), (b1 & 0x02) != 0};
}

Bytes pcm16_from_samples(std::span<const float> samples) {
  Bytes out(samples.size() * 2);
  std::uint8_t* p = out.data();
  for (float x : samples) {
    // NaN fails both comparisons and stays NaN; it is mapped to 0 explicitly,
    // since converting NaN to an integer is undefined.
    float c = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
    auto v = std::isnan(c) ? std::int16_t{0} : static_cast<std::int16_t>(c * 32767.0f);
    auto u = static_cast<std::uint16_t>(v);
    *p++ = static_cast<std::uint8_t>(u & 0xFF);
    *p++ = static_cast<std::uint8_t>(u >> 8);
  }
  return out;
}

std::string init_request_json(const std::string& uid) {
  // nlohmann::json keeps object keys sorted and dump() without an indent is compact.
  nlohmann::json j = {
      {"audio", {{"format", "pcm"}, {"rate", 16000}, {"bits", 16}, {"channel", 1}, {"codec", "raw"}}},
      {"request", {{"model_name", "bigmodel"}, {"enable_punc", true}, {"show_utterances", true}}},
      {"user", {{"uid", uid}}},
  };
  return j.dump();
}

}  // namespace quill::volcano
