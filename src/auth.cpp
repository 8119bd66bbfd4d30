#include "auth.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config.h"

namespace quill {

std::string service_base_url() {
  if (const char* v = std::getenv("QUILL_TALK_SERVICE_URL"); v && *v) return v;
  return "https://api.quill-talk.app";
}

std::optional<std::filesystem::path> auth_path() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "auth.json";
}

std::optional<AuthSession> load_session_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  AuthSession s;
  for (auto [key, dst] : {std::pair{"session_token", &s.session_token}, std::pair{"openid", &s.openid},
                          std::pair{"nickname", &s.nickname}, std::pair{"avatar", &s.avatar}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *dst = it->get<std::string>();
  }
  return s;
}

namespace {
std::mutex g_auth_mu;
std::shared_ptr<AuthClient> g_auth;
}  // namespace

bool set_auth_client(std::shared_ptr<AuthClient> client) {
  std::lock_guard lk(g_auth_mu);
  if (g_auth) return false;
  g_auth = std::move(client);
  return true;
}

std::shared_ptr<AuthClient> auth_client() {
  std::lock_guard lk(g_auth_mu);
  return g_auth;
}

}  // namespace quill
