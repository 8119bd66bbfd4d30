// Verification of minisign signatures with libsodium: the legacy kind ("Ed",
// Ed25519 over the file itself) and the pre-hashed kind ("ED", Ed25519 over
// the file's BLAKE2b-512 hash). A signature passes only when its key id is
// the key's, the file signature holds and the global signature over the
// file signature and the trusted comment holds.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "manifest/manifest.h"

namespace quill {

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Decodes a signature file's text, given as is or as base64 of that text.
Result<MinisignSignature> decode_minisign_signature(std::string_view text);

// Checks `file` against `sig` and `key`.
Status verify_minisign(const manifest::MinisignPublicKey& key, const MinisignSignature& sig,
                       const std::filesystem::path& file);

// The value of the field `name` in a trusted comment of minisign's own form,
// tab-separated "name:value" fields as `minisign -S` writes them by default
// ("timestamp:<n>\tfile:<file name>", "\thashed" added for the pre-hashed
// kind); the first such field, nothing when there is none.
std::optional<std::string_view> trusted_comment_field(std::string_view comment, std::string_view name);

// Checks that the trusted comment of `sig` (verified already) names
// `file_name` in its "file" field, so that a package signed for one release
// cannot be offered as another.
Status check_signed_file_name(const MinisignSignature& sig, std::string_view file_name);

}  // namespace quill
