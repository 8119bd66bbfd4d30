/*
 * Keeps one secret, encrypted for the signed-in user, in a file made of an id line followed by the
 * encrypted bytes in hex. Storing encrypts first, then writes a temporary file and moves it over
 * the real one; looking up reads the file back and compares the id before it decrypts anything.
 * The file's path is the only state the store holds. An empty path means there is nowhere to keep
 * a secret: storing answers false, looking up finds nothing and forgetting succeeds.
 */
#include "platform/windows/dpapi_store.h"

#include "platform/windows/win.h"
#include <dpapi.h>

#include <fmt/format.h>

#include <fstream>
#include <optional>

#include "platform/known_folders.h"
#include "platform/windows/wide.h"

namespace quill::platform::win {

namespace {

// The largest file lookup() accepts. Hex takes two characters a byte, so the encrypted bytes must
// stay a little under 32 KiB.
constexpr size_t kMaxFile = 64 << 10;

Result<std::string> crypt(std::string_view in, bool protect) {
  // The blob's length is a DWORD; a longer input would be cut by the cast below.
  if (in.size() > 0xFFFFFFFFu) return fail("secret too large");
  DATA_BLOB src{static_cast<DWORD>(in.size()), reinterpret_cast<BYTE*>(const_cast<char*>(in.data()))};
  DATA_BLOB out{};
  BOOL ok = protect ? CryptProtectData(&src, L"quill-talk session", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                    : CryptUnprotectData(&src, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) return fail(fmt::format("{}: {}", protect ? "CryptProtectData" : "CryptUnprotectData", last_error_text()));
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // When decrypting, the system's buffer holds the clear secret, so it is wiped before it is
  // freed.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return bytes;
}

std::string to_hex(std::string_view b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  // Read as unsigned so that bytes from 0x80 up give an index of 0 to 15: 0xAF becomes "af".
  for (unsigned char c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Accepts just what to_hex writes: "af" gives 10 * 16 + 15 = 175, while upper case, an odd length
// or a trailing newline gives nullopt.
std::optional<std::string> from_hex(std::string_view h) {
  if (h.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(h.size() / 2);
  for (size_t i = 0; i < h.size(); i += 2) {
    int a = digit(h[i]), b = digit(h[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out += static_cast<char>(a * 16 + b);
  }
  return out;
}

class DpapiStore final : public SecretStore {
 public:
  explicit DpapiStore(std::filesystem::path file) : file_(std::move(file)) {}

  Result<bool> store(std::string_view id, std::string_view secret) override {
    if (file_.empty()) return false;  // no per-user folder: the caller falls back
    auto sealed = protect_bytes(secret);
    if (!sealed) return fail(sealed.error());
    // The id must hold no newline, since lookup() takes the text before the first one as the id.
    std::string text = fmt::format("{}\n{}", id, to_hex(*sealed));
    std::error_code ec;
    // The error is not checked here: without the folder, opening the temporary file fails and is
    // reported below.
    std::filesystem::create_directories(file_.parent_path(), ec);
    auto tmp = file_;
    tmp += L".tmp";
    {
      // The inner scope closes the stream before the move, which an open handle could block.
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f.write(text.data(), static_cast<std::streamsize>(text.size()));
      f.flush();
      if (!f) {
        f.close();
        DeleteFileW(tmp.c_str());
        return fail(fmt::format("write {}", to_utf8(tmp.wstring())));
      }
    }
    if (!MoveFileExW(tmp.c_str(), file_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      // Taken before DeleteFileW, which may overwrite the last error.
      auto e = last_error_text();
      DeleteFileW(tmp.c_str());
      return fail(fmt::format("replace {}: {}", to_utf8(file_.wstring()), e));
    }
    return true;
  }

  std::optional<std::string> lookup(std::string_view id) override {
    if (file_.empty()) return std::nullopt;
    std::ifstream f(file_, std::ios::binary);
    if (!f) return std::nullopt;
    // Room for one byte past the cap shows a file that is too large without reading the rest of
    // it.
    std::string text(kMaxFile + 1, '\0');
    f.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(f.gcount()));
    if (text.size() > kMaxFile) return std::nullopt;
    auto nl = text.find('\n');
    if (nl == std::string::npos || std::string_view(text).substr(0, nl) != id) return std::nullopt;
    auto sealed = from_hex(std::string_view(text).substr(nl + 1));
    if (!sealed) return std::nullopt;
    auto clear = unprotect_bytes(*sealed);
    if (!clear) return std::nullopt;
    return std::move(*clear);
  }

  Status forget() override {
    if (file_.empty()) return {};
    if (DeleteFileW(file_.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)
      return {};
    return fail(fmt::format("delete {}: {}", to_utf8(file_.wstring()), last_error_text()));
  }

 private:
  std::filesystem::path file_;
};

}  // namespace

Result<std::string> protect_bytes(std::string_view clear) { return crypt(clear, true); }
Result<std::string> unprotect_bytes(std::string_view protected_bytes) { return crypt(protected_bytes, false); }

std::unique_ptr<SecretStore> make_dpapi_store(std::filesystem::path file) {
  return std::make_unique<DpapiStore>(std::move(file));
}

}  // namespace quill::platform::win

namespace quill {

std::unique_ptr<SecretStore> make_secret_store(const SecretStoreOptions&) {
  auto base = platform::local_app_data();
  std::filesystem::path file;
  // Without a local data folder the path stays empty, and the store then answers false to store().
  if (base) file = *base / "quill-talk" / std::string(platform::win::kSecretFileName);
  return platform::win::make_dpapi_store(std::move(file));
}

}  // namespace quill
