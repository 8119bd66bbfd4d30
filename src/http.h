// HTTP client settings shared by the service clients (libcurl underneath):
// system proxies ignored, a total time-out per request, idle connections kept.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "error.h"

namespace quill {

struct HttpClientOptions {
  std::chrono::milliseconds total_timeout{10000};
  std::chrono::seconds idle_keep{60};
};

class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> build(const HttpClientOptions& opts);
  const HttpClientOptions& options() const { return opts_; }

 private:
  explicit HttpClient(HttpClientOptions o) : opts_(o) {}
  HttpClientOptions opts_;
};

}  // namespace quill
