/*
 * Turns the text of a minisign signature into its fields and checks a package file against them.
 * Decoding looks only at form: comment prefixes, base64 and lengths. The cryptography follows in
 * verify_minisign, first over the file, then over the trusted comment. The file name check reads
 * that comment, so its answer carries weight only after verify_minisign has passed. No state is
 * kept between calls, and failures come back as error texts.
 */
#include "minisign.h"

#include <sodium.h>

#include <fstream>
#include <vector>

#include <fmt/format.h>

namespace quill {

namespace {

// Standard base64 with padding, nothing else allowed.
bool from_base64(std::string_view text, std::vector<std::uint8_t>& out) {
  // Four characters give three bytes, and the extra 3 cover a rounded-down division: the 100
  // characters of a 74-byte signature line get 78 bytes, cut to 74 below.
  out.assign(text.size() / 4 * 3 + 3, 0);
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports where it stopped instead of failing on leftover
  // characters, so the comparison with the end of the text is what rejects them. Empty text passes
  // as zero bytes; callers check the size.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return false;
  out.resize(len);
  return true;
}

// Cuts the first line off `rest` and drops one carriage return from it. Once the text is used up
// it keeps returning empty lines, so a short signature fails in the caller's prefix and size
// checks.
std::string_view next_line(std::string_view& rest) {
  auto nl = rest.find('\n');
  auto line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

Result<MinisignSignature> decode_minisign_signature(std::string_view text) {
  std::string decoded;
  if (text.substr(0, kUntrusted.size()) != kUntrusted) {
    std::vector<std::uint8_t> bytes;
    std::string_view trimmed = text;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' '))
      trimmed.remove_suffix(1);
    if (!from_base64(trimmed, bytes)) return fail("update signature: not a minisign signature");
    decoded.assign(bytes.begin(), bytes.end());
    // The views below point into `decoded`, so it has to live outside this block.
    text = decoded;
  }
  std::string_view rest = text;
  auto comment = next_line(rest);
  auto sig_line = next_line(rest);
  auto trusted = next_line(rest);
  auto global_line = next_line(rest);
  if (comment.substr(0, kUntrusted.size()) != kUntrusted) return fail("update signature: missing comment line");
  if (trusted.substr(0, kTrusted.size()) != kTrusted) return fail("update signature: missing trusted comment");
  std::vector<std::uint8_t> sig, global;
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the Ed25519 signature, which
  // gives the offsets 2 and 10 used for the copies.
  if (!from_base64(sig_line, sig) || sig.size() != 74)
    return fail("update signature: signature line is not a minisign signature");
  if (!from_base64(global_line, global) || global.size() != 64)
    return fail("update signature: global signature line is not a minisign signature");
  MinisignSignature out;
  if (sig[0] == 'E' && sig[1] == 'd')
    out.prehashed = false;
  else if (sig[0] == 'E' && sig[1] == 'D')
    out.prehashed = true;
  else
    return fail("update signature: unsupported signature algorithm");
  std::copy(sig.begin() + 2, sig.begin() + 10, out.key_id.begin());
  std::copy(sig.begin() + 10, sig.end(), out.signature.begin());
  out.trusted_comment = std::string(trusted.substr(kTrusted.size()));
  std::copy(global.begin(), global.end(), out.global_signature.begin());
  return out;
}

Status verify_minisign(const manifest::MinisignPublicKey& key, const MinisignSignature& sig,
                       const std::filesystem::path& file) {
  if (sodium_init() < 0) return fail("signature check: the crypto library cannot start");
  if (sig.key_id != key.key_id)
    return fail("signature check failed: the package was signed with another key than the trusted one");

  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("signature check: cannot read the downloaded package");
  std::vector<std::uint8_t> message;
  if (sig.prehashed) {
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buf(1 << 16);
    // The last read usually comes up short and ends the loop, but gcount still tells how many
    // bytes of the tail must be hashed.
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      if (in.gcount() > 0)
        crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                                  static_cast<unsigned long long>(in.gcount()));
    }
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&st, message.data(), message.size());
  } else {
    message.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Reaching the end of the file sets the end and fail bits in a normal read, so only the bad bit
  // counts as a read error.
  if (in.bad()) return fail("signature check: cannot read the downloaded package");

  if (crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(), key.ed25519.data()) != 0)
    return fail("signature check failed: the package does not match its signature");

  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix; a 30-byte comment makes a 94-byte message.
  std::vector<std::uint8_t> global_msg(sig.signature.begin(), sig.signature.end());
  global_msg.insert(global_msg.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global_msg.data(), global_msg.size(),
                                  key.ed25519.data()) != 0)
    return fail("signature check failed: the trusted comment does not match its signature");
  return {};
}

// The result is a view into `comment` and lives no longer than it. With the name "file",
// "timestamp:5\tfile:a.deb" gives "a.deb", "filename:x" does not match because a colon must follow
// the name, and "file:" gives an empty value, not nullopt.
std::optional<std::string_view> trusted_comment_field(std::string_view comment, std::string_view name) {
  while (!comment.empty()) {
    auto tab = comment.find('\t');
    auto field = comment.substr(0, tab);
    if (field.size() > name.size() && field.substr(0, name.size()) == name && field[name.size()] == ':')
      return field.substr(name.size() + 1);
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  return std::nullopt;
}

// The comparison is exact, including case, and a comment without a file field is refused.
Status check_signed_file_name(const MinisignSignature& sig, std::string_view file_name) {
  auto named = trusted_comment_field(sig.trusted_comment, "file");
  if (!named)
    return fail(fmt::format("signature check failed: the trusted comment names no package file (expected file:{})",
                            file_name));
  if (*named != file_name)
    return fail(fmt::format("signature check failed: the package was signed as {}, not as the offered {}", *named,
                            file_name));
  return {};
}

}  // namespace quill
