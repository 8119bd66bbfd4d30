/*
 * Supplies the parts of the HTTP client that need no libcurl: option presets, header checks, log
 * and error wording, and two ways to wait for a reply. Both waiting calls wrap the callback-based
 * start(), which hands the request to the client's thread; one suspends a coroutine, the other
 * blocks on a future. A bad header value is remembered in the request while it is being built and
 * surfaces only when start() refuses it. The text helpers feed each other: status_text and
 * body_excerpt together make up the message for a rejected reply.
 */
#include "http.h"

#include <cctype>
#include <cstdlib>
#include <future>

#include "unicode.h"

namespace quill {

bool header_name_equals(std::string_view a, std::string_view b) {
  // Equal sizes are what make b[i] in the loop below stay in range.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

namespace {

// The environment is read on each call, so a preset taken later sees a changed variable. The reply
// cap stays at the struct's default unless the caller raises it.
HttpClientOptions with_env_certs(std::chrono::milliseconds timeout, std::optional<std::chrono::seconds> idle) {
  HttpClientOptions o;
  o.total_timeout = timeout;
  o.idle_keep = idle;
  o.extra_ca_file = service_ca_file();
  return o;
}

}  // namespace

HttpClientOptions HttpClientOptions::account() { return with_env_certs(std::chrono::seconds(10), std::chrono::seconds(60)); }
HttpClientOptions HttpClientOptions::polisher() { return with_env_certs(std::chrono::seconds(5), std::chrono::seconds(60)); }
HttpClientOptions HttpClientOptions::term_sync() {
  auto o = with_env_certs(std::chrono::seconds(5), std::nullopt);
  o.max_reply_bytes = kTermsReplyCap;
  return o;
}
HttpClientOptions HttpClientOptions::updater() { return with_env_certs(std::chrono::seconds(30), std::nullopt); }
HttpClientOptions HttpClientOptions::learning() { return with_env_certs(std::chrono::seconds(60), std::nullopt); }

std::optional<std::filesystem::path> service_ca_file() {
  // An empty variable counts as unset, so it never yields an empty path that would then be loaded
  // as a certificate file.
  if (const char* v = std::getenv("QUILL_TALK_CA_FILE"); v && *v) return std::filesystem::path(v);
  return std::nullopt;
}

bool valid_header_value(std::string_view value) {
  // The unsigned type matters: as a signed char, bytes from 128 up would be negative and fail the
  // test below 32. Refusing CR and LF keeps a value from starting a header line of its own.
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

// The first bad value decides the error; later ones don't replace it. The header is appended even
// then, which is harmless because start() checks build_error() before queueing anything.
HttpRequest& HttpRequest::header(std::string_view name, std::string_view value) {
  if (!build_error_ && !valid_header_value(value))
    build_error_ = Error(fmt::format("invalid value for the header {}", name)).context("build HTTP request");
  headers_.emplace_back(std::string(name), std::string(value));
  return *this;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (header_name_equals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string_view> reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

std::string status_text(int status) {
  auto phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase ? *phrase : std::string_view("<unknown status code>"));
}

std::string body_excerpt(std::string_view body, bool cut) {
  std::string out;
  size_t i = 0, chars = 0;
  while (i < body.size() && chars < kBodyExcerptChars) {
    char32_t cp = unicode::next_scalar(body, i);
    ++chars;
    switch (cp) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // C0, DEL and C1 controls, and the line and paragraph separators: a log
    // line stays one line and a terminal shows no control sequence.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
    else
      unicode::append_utf8(out, cp);
  }
  // A cut body gets this suffix even if its kept part was quoted in full, since the real length is
  // unknown. Otherwise a body of exactly 500 characters leaves i at the end and gets no suffix.
  if (cut) out += fmt::format("… (more than {} bytes)", body.size());
  else if (i < body.size()) out += fmt::format("… ({} bytes)", body.size());
  return out;
}

std::string rejected_reply_text(std::string_view what, const HttpResponse& reply) {
  return fmt::format("{} http {} body={}", what, status_text(reply.status), body_excerpt(reply.body, reply.body_cut));
}

std::string size_text(uint64_t bytes) {
  // Only exact multiples use a larger unit, so no size is rounded: 1572864 is not a whole number
  // of MiB and gives "1536 KiB", while 1500 gives "1500 bytes". The lower bounds keep 0, a
  // multiple of everything, as "0 bytes".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

Task<HttpResult> HttpClient::send(HttpRequest req) {
  // The request lives in the coroutine's frame, so this pointer stays valid until the initiating
  // lambda has moved the request out.
  HttpRequest* r = &req;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult)>(
      [this, r](auto handler) {
        // Shared because std::function needs a copyable callable, while the completion handler may
        // be move-only.
        auto w = std::make_shared<detail::Waiter<HttpResult>>(detail::Waiter<HttpResult>::make(std::move(handler)));
        start(std::move(*r), [w](HttpResult res) { w->complete(std::move(res)); });
      },
      asio::use_awaitable);
}

// Must not be called from a completion callback of the same client: that runs on the thread which
// has to deliver this reply, so the wait would never end.
HttpResult HttpClient::send_blocking(HttpRequest req) {
  auto p = std::make_shared<std::promise<HttpResult>>();
  auto f = p->get_future();
  // For a request that failed to build, the callback runs inside start(), so the future is ready
  // before get() is reached.
  start(std::move(req), [p](HttpResult res) { p->set_value(std::move(res)); });
  return f.get();
}

}  // namespace quill
