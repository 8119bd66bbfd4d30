/*
 * Builds service requests from a fixed table that gives each endpoint its method, its path and
 * whether the session token goes along.
 */
#include "service_endpoints.h"

#include "auth.h"

namespace quill {

const EndpointInfo& endpoint_info(Endpoint e) {
  // Indexed by the enum value, so the rows must keep the order of Endpoint: Polish is 3 and
  // selects the fourth row.
  static const EndpointInfo table[] = {
      {"POST", "/api/auth/wechat/start", false}, {"GET", "/api/auth/wechat/poll", false},
      {"POST", "/api/auth/logout", true},        {"POST", "/api/polish", true},
      {"GET", "/api/global-terms", true},        {"GET", "/api/user-terms", true},
      {"PUT", "/api/user-terms", true},
  };
  return table[static_cast<size_t>(e)];
}

HttpRequest service_request(std::string_view base_url, Endpoint e, std::string_view token, std::string_view query) {
  const auto& info = endpoint_info(e);
  std::string url = std::string(base_url) + std::string(info.path);
  if (!query.empty()) url += "?" + std::string(query);
  HttpRequest req(std::string(info.method), std::move(url));
  if (info.takes_token) add_session_token_header(req, token);
  return req;
}

}  // namespace quill
