// The service's HTTP endpoints, all under the one service base address, and
// which of them carry the session token (header x-session-token). Every
// service request of the program is built here, so the token goes with
// exactly the requests made for the user and with no other.
#pragma once

#include <string>
#include <string_view>

#include "http.h"

namespace quill {

enum class Endpoint {
  WechatStart,   // POST /api/auth/wechat/start
  WechatPoll,    // GET  /api/auth/wechat/poll?state=...
  Logout,        // POST /api/auth/logout (token)
  Polish,        // POST /api/polish (token)
  GlobalTerms,   // GET  /api/global-terms (token)
  UserTermsGet,  // GET  /api/user-terms (token)
  UserTermsPut,  // PUT  /api/user-terms (token)
};

struct EndpointInfo {
  std::string_view method;
  std::string_view path;
  bool takes_token;
};

const EndpointInfo& endpoint_info(Endpoint e);

// A request to `e` under `base_url`; `query` (without '?') is appended as
// given. The token header is added when the endpoint takes one; `token` is
// ignored otherwise.
HttpRequest service_request(std::string_view base_url, Endpoint e, std::string_view token, std::string_view query = {});

}  // namespace quill
