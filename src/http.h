// The HTTP client of every service call, on libcurl.
//
// Every client: HTTPS only, system proxy settings ignored, no redirects
// followed unless a request asks for https ones, peer and host-name verification always on, TLS 1.2 or newer, the
// system's trusted certificates plus the extra ones of QUILL_TALK_CA_FILE,
// and a total time-out per request (connecting, sending and receiving).
// Clients that keep idle connections reuse them for the time given.
//
// Each client drives its transfers on one thread of its own (libcurl's multi
// interface), so awaiting a request never blocks a worker of the runtime the
// awaiting task runs on. Thread-safe: any thread or task may send at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "runtime.h"

namespace quill {

// QUILL_TALK_CA_FILE when set and not empty: the certificates the service's
// connections trust besides the system's.
std::optional<std::filesystem::path> service_ca_file();

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
struct HttpResponse;

// The size caps of a reply's body (bytes). A JSON reply of the service is a
// few kilobytes; the cloud term lists may fill a term file.
inline constexpr uint64_t kJsonReplyCap = 4 << 20;
inline constexpr uint64_t kTermsReplyCap = 16 << 20;
// Of a reply with a status outside 2xx only this much is read: its body is
// only ever shown as an excerpt.
inline constexpr size_t kErrorBodyKept = 64 << 10;
// The characters of a body an error text quotes at most.
inline constexpr size_t kBodyExcerptChars = 500;

struct HttpClientOptions {
  std::chrono::milliseconds total_timeout{10000};
  // A 2xx reply whose body exceeds this fails ("HTTP reply too large").
  uint64_t max_reply_bytes = kJsonReplyCap;
  // How long an idle connection is kept for reuse; nothing: the library's default.
  std::optional<std::chrono::seconds> idle_keep;
  // A PEM file of certificates trusted besides the system's; nothing: none.
  std::optional<std::filesystem::path> extra_ca_file;

  // The clients of the program. Each takes the extra certificates from
  // QUILL_TALK_CA_FILE.
  static HttpClientOptions account();    // 10 s, idle connections kept 60 s
  static HttpClientOptions polisher();   // 5 s, idle connections kept 60 s
  static HttpClientOptions term_sync();  // 5 s, one client per run, replies up to 16 MiB
  static HttpClientOptions learning();   // 60 s, one client per call
  static HttpClientOptions updater();    // 30 s for the update check; one client per updater
};

// A request being built. A header value holding a byte the protocol forbids
// (0 to 8, 10 to 31, 127) marks the request as failed to build: sending it
// then fails before anything reaches the network. The error text names the
// header, never its value.
class HttpRequest {
 public:
  HttpRequest(std::string method, std::string url) : method_(std::move(method)), url_(std::move(url)) {}
  static HttpRequest get(std::string url) { return {"GET", std::move(url)}; }
  static HttpRequest post(std::string url) { return {"POST", std::move(url)}; }
  static HttpRequest put(std::string url) { return {"PUT", std::move(url)}; }

  // Appends a header (an earlier one of the same name stays).
  HttpRequest& header(std::string_view name, std::string_view value);
  HttpRequest& body(std::string bytes) {
    body_ = std::move(bytes);
    return *this;
  }
  // The body with Content-Type "application/json".
  HttpRequest& json(std::string text) {
    header("Content-Type", "application/json");
    return body(std::move(text));
  }
  // A time-out for this request alone, in place of the client's.
  HttpRequest& timeout(std::chrono::milliseconds t) {
    timeout_ = t;
    return *this;
  }

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const HttpHeaders& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  std::optional<std::chrono::milliseconds> timeout() const { return timeout_; }
  const std::optional<Error>& build_error() const { return build_error_; }

  // Redirects to https addresses are followed (at most five); one to any
  // other scheme fails the request.
  HttpRequest& follow_https_redirects() {
    follow_redirects_ = true;
    return *this;
  }
  bool follows_redirects() const { return follow_redirects_; }

  // For long transfers: a total time-out of their own (`total`), a limit on
  // connecting and an abort when fewer than `bytes_per_second` arrive over
  // `window` (whole seconds, at least one).
  struct StallLimits {
    std::chrono::milliseconds connect_timeout{30000};
    long bytes_per_second = 1;
    std::chrono::seconds window{30};
    std::chrono::milliseconds total{std::chrono::minutes(30)};
  };
  HttpRequest& stall_limits(StallLimits l) {
    stall_ = l;
    return *this;
  }
  const std::optional<StallLimits>& stall_limits() const { return stall_; }

  // Hands the body over piece by piece instead of keeping it in the
  // response. The sink sees the response so far (status, headers); returning
  // false aborts the transfer with an error.
  using BodySink = std::function<bool(std::string_view piece, const HttpResponse& so_far)>;
  HttpRequest& body_sink(BodySink sink) {
    sink_ = std::move(sink);
    return *this;
  }
  const BodySink& body_sink() const { return sink_; }

  // A cap on the body of a 2xx reply for this request alone, in place of the
  // client's; it holds for a body handed to a sink too.
  HttpRequest& max_reply_bytes(uint64_t cap) {
    max_reply_ = cap;
    return *this;
  }
  std::optional<uint64_t> max_reply_bytes() const { return max_reply_; }

 private:
  std::string method_;
  std::string url_;
  HttpHeaders headers_;
  std::string body_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<Error> build_error_;
  bool follow_redirects_ = false;
  std::optional<StallLimits> stall_;
  BodySink sink_;
  std::optional<uint64_t> max_reply_;
};

// True when every byte of `value` may stand in a header value (tab and bytes
// from 128 up are allowed).
bool valid_header_value(std::string_view value);
// True when two header names are the same but for ASCII letter case.
bool header_name_equals(std::string_view a, std::string_view b);

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final response, in order
  std::string body;
  // Only the start of the body was read (a reply outside 2xx longer than
  // kErrorBodyKept).
  bool body_cut = false;

  bool success() const { return status >= 200 && status <= 299; }
  // The first value of header `name` (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// The standard reason phrase of an HTTP status code, or nothing.
std::optional<std::string_view> reason_phrase(int status);
// "404 Not Found"; a code without a standard phrase: "599 <unknown status code>".
std::string status_text(int status);

// A reply's body (or a text taken from one) as an error text or a log line
// may quote it: valid UTF-8, control characters escaped (\n, \u{1b}), at
// most kBodyExcerptChars characters; a longer text ends in "…" and its size,
// "… (70000 bytes)", or "… (more than 65536 bytes)" when `cut` says only its
// start was read (HttpResponse::body_cut).
std::string body_excerpt(std::string_view body, bool cut = false);

// The error text of a reply outside 2xx: "<what> http <status text>
// body=<body_excerpt>", as in "dashscope http 500 Internal Server Error body=boom".
std::string rejected_reply_text(std::string_view what, const HttpResponse& reply);

// "4 MiB", "1536 KiB" or "1000 bytes": a size as the error texts name it.
std::string size_text(uint64_t bytes);

// How a request failed, besides its error text. TooLarge: a 2xx reply's body
// went over its cap.
enum class HttpFailure { Build, Timeout, Connect, Tls, TooLarge, Other };

struct HttpError {
  HttpFailure kind = HttpFailure::Other;
  Error error;
};

using HttpResult = tl::expected<HttpResponse, HttpError>;

class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> build(const HttpClientOptions& opts);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return opts_; }

  // Sends `req`; the awaiting task resumes on its own executor.
  Task<HttpResult> send(HttpRequest req);
  // The same for plain threads: blocks the calling thread until the reply.
  HttpResult send_blocking(HttpRequest req);
  // Starts `req`; `done` runs on the client's thread with the outcome.
  void start(HttpRequest req, std::function<void(HttpResult)> done);

  struct Impl;

 private:
  HttpClient(HttpClientOptions opts, std::shared_ptr<Impl> impl);
  HttpClientOptions opts_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quill
