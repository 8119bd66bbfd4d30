#include "http.h"

#include <curl/curl.h>

#include <mutex>

namespace quill {

Result<std::shared_ptr<HttpClient>> HttpClient::build(const HttpClientOptions& opts) {
  static CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return fail(fmt::format("HTTP library init failed: {}", curl_easy_strerror(init)));
  // A handle proves the library can make requests with these settings.
  CURL* h = curl_easy_init();
  if (!h) return fail("HTTP client handle could not be created");
  bool ok = curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.total_timeout.count())) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.idle_keep.count())) == CURLE_OK;
  curl_easy_cleanup(h);
  if (!ok) return fail("HTTP client options were refused");
  return std::shared_ptr<HttpClient>(new HttpClient(opts));
}

}  // namespace quill
