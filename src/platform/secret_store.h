// The per-user secret store that protects the stored session token: the
// Secret Service (libsecret) on Linux. Calls are bounded in time and never
// prompt the user: a locked keyring reads as "no secret".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace quill {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Stores `secret` under `id`, replacing every secret this program stored
  // before. True: stored; false: no secret store answered (the caller may
  // fall back); an error: a store answered but refused (locked, failed).
  virtual Result<bool> store(std::string_view id, std::string_view secret) = 0;
  // The secret stored under `id`; nothing when it is missing, locked, or no
  // store answers.
  virtual std::optional<std::string> lookup(std::string_view id) = 0;
  // Deletes every secret this program stored (sign-out). An error when a
  // store answered but could not delete them.
  virtual Status forget() = 0;
};

struct SecretStoreOptions {
  // The bound of each operation, from the first call to the answer.
  std::chrono::milliseconds timeout{500};
  // The D-Bus name of the Secret Service (tests point it at a name nobody owns).
  std::string bus_name = "org.freedesktop.secrets";
};

std::unique_ptr<SecretStore> make_secret_store(const SecretStoreOptions& opts = {});

}  // namespace quill
