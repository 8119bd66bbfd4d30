// Watches for secrets (session tokens) where they must never show: log lines,
// events and replies to pages. Tests register the tokens they use; the log
// capture and the fake application check every line and payload, and the
// test program fails at its end if any secret showed up anywhere.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quill::test {

class SecretWatch {
 public:
  static SecretWatch& get() {
    static SecretWatch w;
    return w;
  }
  // Registers a secret; texts shorter than 6 bytes are too common to watch.
  void watch(std::string secret) {
    if (secret.size() < 6) return;
    std::lock_guard lk(mu_);
    secrets_.push_back(std::move(secret));
  }
  // Records a leak when `text` holds a watched secret.
  void check(std::string_view where, std::string_view text) {
    std::lock_guard lk(mu_);
    for (const auto& s : secrets_)
      if (text.find(s) != std::string_view::npos) leaks_.push_back(std::string(where) + ": " + std::string(text));
  }
  std::vector<std::string> leaks() const {
    std::lock_guard lk(mu_);
    return leaks_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> secrets_;
  std::vector<std::string> leaks_;
};

}  // namespace quill::test
