// The cloud recogniser's frame codec, the audio conversion and the init
// request, byte for byte.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <cmath>
#include <limits>

#include "asr/volcano_codec.h"

using namespace quill;
using namespace quill::volcano;

namespace {

// Checks the codec in both directions, plus the audio conversion and the first request's JSON,
// against literal bytes and values. Small helpers build byte strings, gzip members and server
// frames; table-driven tests then pass them to the codec and name the failing row in the message.
// Since our_gzip takes its member out of encode_frame, the decoding and parsing tests also lean on
// the encoder, while zlib serves as an independent writer for members with optional header fields
// and as the reference for checksums. The tests share no mutable state and can run in any order.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Spaces are skipped only between pairs, so the two digits of a byte must stand together: "1F 8B"
// gives two bytes. A single digit left over at the end is dropped without an error, because the
// loop needs two characters.
Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Most significant byte first, the order of the sequence, size and error code fields in a frame: 7
// becomes 00 00 00 07. The casts keep just the low eight bits of each shifted value.
Bytes be32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// The gzip member our encoder writes for `payload` (the frame minus its 12-byte head).
Bytes our_gzip(std::string_view payload) {
  // Type, flags and sequence affect only the head that is cut off next, so their values do not
  // matter here. The payload must not be empty: such a frame ends after its head, and the result
  // would be no gzip member at all.
  Bytes f = encode_frame(1, 1, bytes(payload), 1);
  return Bytes(f.begin() + 12, f.end());
}

// A gzip member written by zlib with every optional header field present.
Bytes gzip_with_header_fields(std::string_view payload) {
  z_stream zs{};
  // Window bits of 31 mean the largest window (15) plus 16, which makes zlib write a gzip wrapper
  // instead of its own format. deflateSetHeader below depends on that wrapper.
  deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // One extra subfield: a two-byte id, its data length 2 in little-endian order, then the two data
  // bytes. A decoder has to use the lengths to step over it.
  static Bytef extra[] = {'a', 'b', 2, 0, 'x', 'y'};
  static char name[] = "name.json";
  static char comment[] = "a comment";
  gz_header h{};
  h.extra = extra;
  h.extra_len = sizeof extra;
  h.name = reinterpret_cast<Bytef*>(name);
  h.comment = reinterpret_cast<Bytef*>(comment);
  // Asks for a checksum of the header itself, one more optional field that sits between the
  // comment and the compressed data.
  h.hcrc = 1;
  h.time = 123456;
  h.os = 3;
  // Must come after deflateInit2 and before the first deflate call, which writes the header. zlib
  // keeps the pointer, so h and the arrays it refers to have to outlive that call.
  deflateSetHeader(&zs, &h);
  // Sized after the header is set, so that the bound can take its fields into account. The whole
  // input is compressed by a single Z_FINISH call, which reaches Z_STREAM_END only if the output
  // fits.
  Bytes out(deflateBound(&zs, payload.size()) + 64);
  // zlib's next_in is not const by default, but deflate only reads from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  zs.avail_in = static_cast<uInt>(payload.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The caller must make sure that four bytes exist from `at` on. Each byte is widened to unsigned
// before the shift, since a top byte of 0x80 or more shifted by 24 as an int would not fit.
std::uint32_t le32_at(const Bytes& b, size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// --- encode_frame ----------------------------------------------------------

TEST(EncodeFrame, EmptyPayloadIsTheTwelveByteHeadAlone) {
  struct Case {
    std::uint8_t type, flags;
    std::int32_t seq;
    std::string want;
  };
  // The second byte holds the type in its high half and the flags in its low half, so type 2 with
  // flags 3 gives 23. The sequence is written in two's complement: -5 becomes FF FF FF FB. The
  // last four bytes are the size, zero here because no gzip member is written for an empty
  // payload.
  const Case cases[] = {
      {2, 3, -5, "11 23 11 00 FF FF FF FB 00 00 00 00"},
      {2, 3, -2, "11 23 11 00 FF FF FF FE 00 00 00 00"},
      {1, 1, 1, "11 11 11 00 00 00 00 01 00 00 00 00"},
      {2, 1, std::numeric_limits<std::int32_t>::min(), "11 21 11 00 80 00 00 00 00 00 00 00"},
      {2, 1, std::numeric_limits<std::int32_t>::max(), "11 21 11 00 7F FF FF FF 00 00 00 00"},
      {15, 15, 0x01020304, "11 FF 11 00 01 02 03 04 00 00 00 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_frame(c.type, c.flags, {}, c.seq), hex(c.want)) << c.want;
}

TEST(EncodeFrame, PayloadIsOneSelfContainedGzipMemberWithTheFixedHeader) {
  Bytes pcm(3200);
  // A repeatable pattern with varied bytes, so that the compressor gets more than one long run.
  // For i = 1 it is 7919 >> 3 = 989, cut to the low byte 221.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
  struct Case {
    std::uint8_t type, flags;
    std::int32_t seq;
    Bytes payload;
    std::string head;
  };
  const Case cases[] = {
      {1, 1, 1, bytes(R"({"audio":{"bits":16}})"), "11 11 11 00 00 00 00 01"},
      {2, 1, 2, pcm, "11 21 11 00 00 00 00 02"},
      {2, 3, -5, pcm, "11 23 11 00 FF FF FF FB"},
      {2, 1, 3, Bytes{0}, "11 21 11 00 00 00 00 03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    Bytes f = encode_frame(c.type, c.flags, c.payload, c.seq);
    // A gzip member has a 10-byte header and an 8-byte trailer around its compressed data, so more
    // than 18 bytes must follow the head. This also keeps the offsets used below inside the frame.
    ASSERT_GT(f.size(), 12u + 18u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 8), hex(c.head));
    // The size field counts the compressed bytes that follow, not the payload's length before
    // compression.
    EXPECT_EQ(Bytes(f.begin() + 8, f.begin() + 12), be32(static_cast<std::uint32_t>(f.size() - 12)));
    // Deflate method, no optional fields, a zero timestamp and an unknown operating system. With
    // no clock value in it, the same payload can give the same bytes each time.
    EXPECT_EQ(Bytes(f.begin() + 12, f.begin() + 22), hex("1F 8B 08 00 00 00 00 00 00 FF"));
    // RFC 1952 trailer: CRC-32 and length of the uncompressed payload, little-endian.
    EXPECT_EQ(le32_at(f, f.size() - 8), crc32(0, c.payload.data(), static_cast<uInt>(c.payload.size())));
    EXPECT_EQ(le32_at(f, f.size() - 4), c.payload.size());
    auto back = gunzip_payload(std::span(f).subspan(12));
    EXPECT_EQ(back.bytes, c.payload);
    EXPECT_FALSE(back.over_limit);
  }
}

TEST(EncodeFrame, NoCompressorStateCarriesFromOneFrameToTheNext) {
  Bytes chunk = bytes(std::string(3200, 'a'));
  Bytes first = encode_frame(2, 1, chunk, 2);
  // If the compressor kept its window between frames, this member could refer back to the first
  // chunk. It would then differ from the first one and could not be decoded alone, as is done
  // below.
  Bytes second = encode_frame(2, 1, chunk, 3);
  // Same payload, same compressed bytes: only the sequence differs.
  EXPECT_EQ(Bytes(first.begin() + 8, first.end()), Bytes(second.begin() + 8, second.end()));
  EXPECT_EQ(gunzip_payload(std::span(second).subspan(12)).bytes, chunk);
}

// --- gunzip_payload --------------------------------------------------------

TEST(GunzipPayload, DecodesTheFirstMemberAndKeepsWhatDecodedBeforeAFault) {
  const std::string text = R"({"result":{"text":"你好 world"}})";
  Bytes good = our_gzip(text);
  Bytes bad_crc = good;
  // The trailer is the last eight bytes: the checksum first, then the length. This flips the
  // checksum's first byte; the next fault changes the length's last byte. The compressed data
  // stays whole in both, which is why the full text is still wanted.
  bad_crc[bad_crc.size() - 8] ^= 0xFF;
  Bytes bad_len = good;
  bad_len[bad_len.size() - 1] ^= 0x01;
  // Only the trailer goes, so the compressed data still reaches its own end marker.
  Bytes no_trailer(good.begin(), good.end() - 8);
  Bytes header_only(good.begin(), good.begin() + 10);
  Bytes damaged_header = good;
  damaged_header[2] = 7;  // not deflate
  struct Case {
    std::string name;
    Bytes in;
    std::string want;
  };
  const Case cases[] = {
      {"one member", good, text},
      {"bytes after the member", cat({good, bytes("trailing garbage")}), text},
      {"two members", cat({good, our_gzip("second")}), text},
      {"optional header fields", gzip_with_header_fields(text), text},
      {"wrong checksum", bad_crc, text},
      {"wrong length", bad_len, text},
      {"trailer missing", no_trailer, text},
      {"header only", header_only, ""},
      {"not deflate", damaged_header, ""},
      {"not gzip", bytes(text), ""},
      {"empty", {}, ""},
      {"one byte", hex("1F"), ""},
  };
  for (const auto& c : cases) {
    auto r = gunzip_payload(c.in);
    // Damage is not reported by gunzip_payload: the caller sees just the bytes that were decoded,
    // possibly none. over_limit stays false, as it tells of the size cap and not of faults.
    EXPECT_EQ(str(r.bytes), c.want) << c.name;
    EXPECT_FALSE(r.over_limit) << c.name;
  }
}

TEST(GunzipPayload, ATruncatedBodyYieldsAPrefixOfThePayload) {
  std::string text;
  // The product wraps modulo 2^32, giving digits with little repetition: 0, 2654435761, 1013904226
  // and so on. Text that compressed very well would make the share decoded from half of the member
  // hard to predict.
  for (int i = 0; text.size() < 200000; ++i) text += std::to_string(i * 2654435761u) + ",";
  Bytes whole = our_gzip(text);
  Bytes half(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  auto r = gunzip_payload(half);
  // The lower bound shows that output made before the input ran out is handed over; the exact
  // amount is left open because it depends on where the cut falls in the compressed data.
  EXPECT_GT(r.bytes.size(), text.size() / 4);
  EXPECT_LT(r.bytes.size(), text.size());
  EXPECT_EQ(str(r.bytes), text.substr(0, r.bytes.size()));
}

TEST(GunzipPayload, OutputIsCappedAtTheLimit) {
  const std::string text(1000, 'z');
  Bytes gz = our_gzip(text);
  struct Case {
    size_t limit;
    size_t size;
    bool over;
  };
  // Output that exactly fills the limit is not over it: 1000 bytes pass at 1000, while 999 keeps
  // 999 bytes and sets the flag. A limit of 0 means no output, not an unlimited one.
  const Case cases[] = {{1000, 1000, false}, {5000, 1000, false}, {999, 999, true}, {1, 1, true}, {0, 0, true}};
  for (const auto& c : cases) {
    auto r = gunzip_payload(gz, c.limit);
    EXPECT_EQ(r.bytes.size(), c.size) << c.limit;
    EXPECT_EQ(r.over_limit, c.over) << c.limit;
    EXPECT_EQ(str(r.bytes), text.substr(0, c.size)) << c.limit;
  }
}

// --- parse_server_frame ----------------------------------------------------

// A server frame: header with byte 1 = b1, the sequence when b1 bit 0 is set,
// the declared size (default: the payload's), the payload.
Bytes server_frame(std::uint8_t b1, const Bytes& payload, std::optional<std::uint32_t> size = std::nullopt) {
  Bytes f = {0x11, b1, 0x11, 0x00};
  // Bit 0 of b1 announces the sequence, so 0x91 gives a 12-byte head and 0x90 an 8-byte one. The
  // value 7 is arbitrary; no expected result depends on it.
  if (b1 & 1) f = cat({f, be32(7)});
  return cat({f, be32(size.value_or(static_cast<std::uint32_t>(payload.size()))), payload});
}
// An error frame has the code where a result frame may have its sequence, followed by the size and
// the message. Passing `size` makes the declared length disagree with the bytes present.
Bytes error_frame(std::uint32_t code, const Bytes& message, std::optional<std::uint32_t> size = std::nullopt) {
  return cat({hex("11 F0 11 00"), be32(code), be32(size.value_or(static_cast<std::uint32_t>(message.size()))), message});
}

// An absent text differs from an empty one: nullopt means that the JSON held no string at
// result.text, "" that it held an empty string. For Failed only `error` is compared, and for
// Ignored nothing but the kind.
struct Want {
  enum Kind { Ignored, Result, Failed } kind;
  std::optional<std::string> text = std::nullopt;
  bool last = false;
  std::string error = "";  // the outermost text of an error
};

TEST(ParseServerFrame, EveryOutcome) {
  const Bytes result_json = bytes(R"({"result":{"text":"你好","utterances":[]},"audio_info":{"duration":100}})");
  // One byte more than the cap, and still valid JSON: a 1 followed by spaces. As a bare number is
  // accepted as a result, only the cap can make this frame fail.
  Bytes big(kMaxInflatedPayload + 1, ' ');
  big.front() = '1';
  Bytes huge_gzip = our_gzip(str(big));
  Bytes bad_crc = our_gzip(R"({"result":{"text":"ok"}})");
  bad_crc[bad_crc.size() - 6] ^= 0x55;

  struct Case {
    std::string name;
    Bytes msg;
    Want want;
  };
  // A result frame needs 8 bytes, or 12 with a sequence, and all the bytes it declares; otherwise
  // it is ignored. An error frame is judged differently: too few bytes after its 4-byte header is
  // a failure (11 - 4 = 7 in the message), and a message shorter than declared is used as far as
  // it arrived. Bit 1 of the second byte marks the last package, so 0x92 and 0x93 set it. The
  // third byte is the same for plain and gzip payloads, so the payload itself must show which it
  // is.
  const Case cases[] = {
      {"empty message", {}, {Want::Ignored}},
      {"3 bytes", hex("11 91 11"), {Want::Ignored}},
      {"header only", hex("11 90 11 00"), {Want::Ignored}},
      {"flags 1 and 11 bytes", hex("11 91 11 00 00 00 00 07 00 00 00"), {Want::Ignored}},
      {"flags 0 and 7 bytes", hex("11 90 11 00 00 00 00"), {Want::Ignored}},
      {"size beyond the bytes present", server_frame(0x91, bytes("{}"), 3), {Want::Ignored}},
      {"size beyond the bytes present, last set", server_frame(0x93, result_json, 1000), {Want::Ignored}},

      {"gzip result with sequence", server_frame(0x91, our_gzip(str(result_json))), {Want::Result, "你好", false}},
      {"gzip last package", server_frame(0x93, our_gzip(str(result_json))), {Want::Result, "你好", true}},
      {"plain result without sequence", server_frame(0x90, result_json), {Want::Result, "你好", false}},
      {"last flag without sequence", server_frame(0x92, result_json), {Want::Result, "你好", true}},
      {"other message type", server_frame(0x11, result_json), {Want::Result, "你好", false}},
      {"type 14 is a result frame", server_frame(0xE3, result_json), {Want::Result, "你好", true}},
      {"bytes after the payload", cat({server_frame(0x91, result_json), bytes("xyz")}), {Want::Result, "你好"}},
      {"empty text is present", server_frame(0x91, bytes(R"({"result":{"text":""}})")), {Want::Result, ""}},
      {"no result key", server_frame(0x93, bytes(R"({"code":0})")), {Want::Result, std::nullopt, true}},
      {"array", server_frame(0x91, bytes(R"([{"result":{"text":"x"}}])")), {Want::Result}},
      {"result is a string", server_frame(0x91, bytes(R"({"result":"x"})")), {Want::Result}},
      {"text is a number", server_frame(0x91, bytes(R"({"result":{"text":5}})")), {Want::Result}},
      {"a bare number", server_frame(0x91, bytes("42")), {Want::Result}},
      {"wrong gzip checksum", server_frame(0x91, bad_crc), {Want::Result, "ok"}},
      {"gzip with header fields", server_frame(0x91, gzip_with_header_fields(str(result_json))), {Want::Result, "你好"}},

      {"8 bytes with size 0", hex("11 90 11 00 00 00 00 00"), {Want::Failed, std::nullopt, false, "parse json payload"}},
      {"not JSON, last set", server_frame(0x93, bytes("hello")), {Want::Failed, std::nullopt, false, "parse json payload"}},
      {"text after the JSON", server_frame(0x91, bytes("{} {}")), {Want::Failed, std::nullopt, false, "parse json payload"}},
      {"damaged gzip", server_frame(0x91, hex("1F 8B 08 00 00 00 00 00 00 FF FF FF")),
       {Want::Failed, std::nullopt, false, "parse json payload"}},
      {"payload inflating beyond the cap", server_frame(0x91, huge_gzip),
       {Want::Failed, std::nullopt, false,
        "server payload larger than " + std::to_string(kMaxInflatedPayload) + " bytes when decompressed"}},

      {"11-byte error frame", hex("11 F0 11 00 00 00 00 01 00 00 00"),
       {Want::Failed, std::nullopt, false, "err frame too short (7 bytes)"}},
      {"4-byte error frame", hex("11 FF 11 00"), {Want::Failed, std::nullopt, false, "err frame too short (0 bytes)"}},
      {"error frame", error_frame(45000001, bytes("bad audio")),
       {Want::Failed, std::nullopt, false, "volcano err code=45000001: bad audio"}},
      {"error frame whatever its flags", cat({hex("11 F3 11 00"), be32(1), be32(2), bytes("no")}),
       {Want::Failed, std::nullopt, false, "volcano err code=1: no"}},
      {"error code printed unsigned", error_frame(0xFFFFFFFF, bytes("x")),
       {Want::Failed, std::nullopt, false, "volcano err code=4294967295: x"}},
      {"error size beyond what arrived", error_frame(7, bytes("partial"), 100),
       {Want::Failed, std::nullopt, false, "volcano err code=7: partial"}},
      {"bytes after the error message", cat({error_frame(7, bytes("msg")), bytes("tail")}),
       {Want::Failed, std::nullopt, false, "volcano err code=7: msg"}},
      {"empty error message", error_frame(3, {}), {Want::Failed, std::nullopt, false, "volcano err code=3: "}},
      {"gzip error message", error_frame(9, our_gzip("服务繁忙")),
       {Want::Failed, std::nullopt, false, "volcano err code=9: 服务繁忙"}},
      {"invalid UTF-8 in the message", error_frame(9, hex("61 FF 62")),
       {Want::Failed, std::nullopt, false, "volcano err code=9: a\uFFFDb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = parse_server_frame(c.msg);
    switch (c.want.kind) {
      case Want::Ignored:
        EXPECT_TRUE(std::holds_alternative<FrameIgnored>(out));
        break;
      case Want::Result: {
        auto* r = std::get_if<FrameResult>(&out);
        // A fatal assertion leaves the whole test, so later rows do not run; it is needed because
        // r is dereferenced below. The message tells an error from an ignored frame.
        ASSERT_NE(r, nullptr) << (std::holds_alternative<Error>(out) ? std::get<Error>(out).chain() : "ignored");
        EXPECT_EQ(r->text, c.want.text);
        EXPECT_EQ(r->last, c.want.last);
        break;
      }
      case Want::Failed: {
        auto* e = std::get_if<Error>(&out);
        ASSERT_NE(e, nullptr);
        // Only the outermost text is compared, so rows that fail in the JSON reader need not spell
        // out the library's wording.
        EXPECT_EQ(e->outer(), c.want.error);
        break;
      }
    }
  }
}

TEST(ParseServerFrame, AJsonFailureCarriesTheReadersReasonUnderItsContext) {
  // The JSON stops where a value should begin, so the reader has a reason of its own to report.
  auto out = parse_server_frame(server_frame(0x91, bytes("{\"result\":")));
  ASSERT_TRUE(std::holds_alternative<Error>(out));
  const auto& e = std::get<Error>(out);
  ASSERT_EQ(e.texts().size(), 2u);
  EXPECT_EQ(e.texts()[0], "parse json payload");
  // Only a fragment is looked for, since the rest of the text is the JSON library's own.
  EXPECT_NE(e.texts()[1].find("parse error"), std::string::npos) << e.texts()[1];
}

// --- audio conversion and init request ------------------------------------

TEST(Pcm16FromSamples, ClampsScalesTruncatesAndMapsNanToZero) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // Samples are clamped to -1..1, scaled by 32767 and cut toward zero: 0.5 gives 16383.5 and so
  // 16383, and -0.5 gives -16383, where rounding down would give -16384. Because the scale is the
  // same on both sides, -1.0 becomes -32767 and not -32768. NaN needs a rule of its own, as
  // converting it to an integer is undefined in C++.
  const Case cases[] = {
      {-1.5f, -32767},
      {-1.0f, -32767},
      {0.5f, 16383},
      {1.0f, 32767},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {-0.5f, -16383},
      {0.0f, 0},
      {-0.0f, 0},
      {2.0f, 32767},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
      {1.0f / 32767.0f * 0.999f, 0},
  };
  std::vector<float> in;
  for (const auto& c : cases) in.push_back(c.in);
  Bytes pcm = pcm16_from_samples(in);
  ASSERT_EQ(pcm.size(), 2 * in.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Joins the low byte and then the high byte of each sample. The cast restores the sign: 01 80
    // reads as 32769 and becomes -32767.
    auto v = static_cast<std::int16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8);
    EXPECT_EQ(v, cases[i].out) << "sample " << cases[i].in;
  }
  EXPECT_EQ(pcm16_from_samples(std::vector<float>(1600, 0.25f)).size(), 3200u);
  EXPECT_TRUE(pcm16_from_samples({}).empty());
}

TEST(InitRequest, CompactWithSortedKeysAndTheGivenUid) {
  const std::string uid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Compared as text, so a change in key order, spacing or a default value shows up here, even
  // where the JSON would mean the same.
  EXPECT_EQ(init_request_json(uid),
            R"({"audio":{"bits":16,"channel":1,"codec":"raw","format":"pcm","rate":16000},)"
            R"("request":{"enable_punc":true,"model_name":"bigmodel","show_utterances":true},)"
            R"("user":{"uid":"0f8fad5b-d9cb-469f-a165-70867728950e"}})");
  // A uid is data, never markup for the JSON text.
  auto j = nlohmann::json::parse(init_request_json("a\"b\\c"));
  // Pasted in without escaping, the quote after the a would end the string early and the parse
  // above would throw.
  EXPECT_EQ(j["user"]["uid"], "a\"b\\c");
}

}  // namespace
