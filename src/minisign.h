// Verification of minisign signatures with libsodium: the legacy kind ("Ed",
// Ed25519 over the file itself) and the pre-hashed kind ("ED", Ed25519 over
// the file's BLAKE2b-512 hash). A signature passes only when its key id is
// the key's, the file signature holds and the global signature over the
// file signature and the trusted comment holds.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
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

}  // namespace quill
