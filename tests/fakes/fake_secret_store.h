// An in-memory secret store: answering or not, refusing on demand.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/secret_store.h"

namespace quill::test {

class FakeSecretStore final : public SecretStore {
 public:
  enum class Mode { Answering, Silent, Refusing };
  explicit FakeSecretStore(Mode m = Mode::Answering) : mode(m) {}

  Result<bool> store(std::string_view id, std::string_view secret) override {
    std::lock_guard lk(mu);
    if (mode == Mode::Silent) return false;
    if (mode == Mode::Refusing) return fail("the default keyring is locked");
    secrets.clear();  // every earlier secret of the program goes
    secrets[std::string(id)] = std::string(secret);
    return true;
  }
  std::optional<std::string> lookup(std::string_view id) override {
    std::lock_guard lk(mu);
    if (mode != Mode::Answering) return std::nullopt;
    auto it = secrets.find(std::string(id));
    if (it == secrets.end()) return std::nullopt;
    return it->second;
  }

  Status forget() override {
    std::lock_guard lk(mu);
    if (mode == Mode::Refusing) return fail("the default keyring is locked");
    if (mode == Mode::Answering) secrets.clear();
    return {};
  }

  std::mutex mu;
  Mode mode;
  std::map<std::string, std::string> secrets;
};

}  // namespace quill::test
