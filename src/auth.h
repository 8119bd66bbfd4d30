// The account client: service base address, its HTTP client and the stored
// session (auth.json in the per-user folder).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error.h"
#include "http.h"

namespace quill {

struct AuthSession {
  std::string session_token;
  std::string openid;
  std::string nickname;
  std::string avatar;
};

// The service base address: QUILL_TALK_SERVICE_URL, else the built-in default.
std::string service_base_url();

// The stored session, or nothing when it is missing or unreadable.
std::optional<AuthSession> load_session_file(const std::optional<std::filesystem::path>& path);
std::optional<std::filesystem::path> auth_path();

class AuthClient {
 public:
  AuthClient(std::string base, std::shared_ptr<HttpClient> http, std::optional<AuthSession> session)
      : base_(std::move(base)), http_(std::move(http)), session_(std::move(session)) {}
  const std::string& base() const { return base_; }
  std::optional<AuthSession> current_session() const {
    std::lock_guard lk(mu_);
    return session_;
  }

 private:
  std::string base_;
  std::shared_ptr<HttpClient> http_;
  mutable std::mutex mu_;
  std::optional<AuthSession> session_;
};

// The process-wide handle: set once, right after the engine is built.
bool set_auth_client(std::shared_ptr<AuthClient> client);
std::shared_ptr<AuthClient> auth_client();

}  // namespace quill
