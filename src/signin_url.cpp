// The sign-in page's address, normalised by libcurl's URL parser.
#include <curl/curl.h>

#include "signin.h"

namespace quill {

Result<std::string> login_page_url(std::string_view base_url, const WechatStartResponse& start) {
  std::string page = std::string(base_url) + "/login.html";
  CURLU* u = curl_url();
  if (!u) return fail("out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, page.c_str(), 0);
  char* parsed = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_URL, &parsed, 0);
  // The parsed address is a separate allocation, so the handle can go before the string is read.
  // That string must be released with curl_free.
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  std::string url = parsed;
  curl_free(parsed);
  // The query is joined on after parsing, with its values already encoded: state "a b" gives
  // "?state=a+b".
  url += "?state=" + form_urlencode(start.state) + "&appid=" + form_urlencode(start.appid) +
         "&redirect_uri=" + form_urlencode(start.redirect_uri);
  return url;
}

}  // namespace quill
