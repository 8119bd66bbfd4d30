// The session token's protection on Windows: the per-user data protection
// (CryptProtectData / CryptUnprotectData, bound to the signed-in user, no
// extra entropy, never a prompt). The protected bytes are kept in one file
// of the per-user folder, beside the reference that auth.json holds.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/secret_store.h"

namespace quill::platform::win {

Result<std::string> protect_bytes(std::string_view clear);
Result<std::string> unprotect_bytes(std::string_view protected_bytes);

// The store keeping one protected secret in `file` ("<id>\n<hex>").
std::unique_ptr<SecretStore> make_dpapi_store(std::filesystem::path file);

// The default file: <LocalAppData>\quill-talk\session.key.
inline constexpr std::string_view kSecretFileName = "session.key";

}  // namespace quill::platform::win
