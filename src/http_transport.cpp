// The HTTP client's transport: one thread per client driving libcurl's multi
// interface, with the service's TLS trust.
#include "http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include "platform/sockets.h"
#include "tls_trust.h"

namespace quill {

// --- the client's thread -----------------------------------------------------

namespace {

struct Transfer {
  HttpRequest req;
  std::function<void(HttpResult)> done;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {};
  uint64_t cap = kJsonReplyCap;  // of a 2xx reply's body
  uint64_t received = 0;         // of a 2xx reply's body
  bool too_large = false;        // the body went over `cap`: the transfer was aborted

  Transfer(HttpRequest r, std::function<void(HttpResult)> d, uint64_t client_cap)
      : req(std::move(r)), done(std::move(d)), cap(req.max_reply_bytes().value_or(client_cap)) {}
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

// A transfer's connection is close-on-exec from its creation (libcurl makes
// its own without): a process started meanwhile (WebKit's, the URL opener,
// a restart into an update) must not inherit it and keep it open.
curl_socket_t open_connection_socket(void*, curlsocktype, curl_sockaddr* address) {
  std::error_code ec;
  platform::NativeSocket s = platform::open_private_socket(address->family, address->socktype, address->protocol, ec);
  return s == platform::kNoSocket ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(s);
}

// A 2xx reply's body goes to the request's sink or into the response, up to
// the cap; an announced length over the cap fails before anything is kept.
// Of any other reply only the start is kept, and the reading ends there: the
// response is then delivered as it stands. A return short of the piece's
// size makes libcurl abort the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view piece(data, size * n);
  if (!t->resp.success()) {
    size_t room = kErrorBodyKept - std::min(kErrorBodyKept, t->resp.body.size());
    t->resp.body.append(piece.substr(0, room));
    if (piece.size() <= room) return piece.size();
    t->resp.body_cut = true;
    return 0;
  }
  if (t->received == 0) {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
        static_cast<uint64_t>(announced) > t->cap) {
      t->too_large = true;
      return 0;
    }
  }
  t->received += piece.size();
  if (t->received > t->cap) {
    t->too_large = true;
    return 0;
  }
  if (const auto& sink = t->req.body_sink()) return sink(piece, t->resp) ? piece.size() : 0;
  t->resp.body.append(piece);
  return piece.size();
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after an interim 1xx one or a redirect): only the
    // final one's headers and body are kept.
    t->resp.headers.clear();
    t->resp.body.clear();
    t->resp.body_cut = false;
    t->received = 0;
    if (auto sp = line.find(' '); sp != std::string_view::npos) {
      int code = 0;
      auto digits = line.substr(sp + 1, 3);
      for (char c : digits) code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : -1000;
      if (digits.size() == 3 && code > 0) t->resp.status = code;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  static_cast<const ExtraCerts*>(user)->add_to(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)));
  return CURLE_OK;
}

HttpFailure classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpFailure::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return HttpFailure::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return HttpFailure::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return HttpFailure::Build;
    default: return HttpFailure::Other;
  }
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions opts;
  std::shared_ptr<const ExtraCerts> extra;
  CURLM* multi = nullptr;

  std::mutex mu;
  std::deque<std::unique_ptr<Transfer>> incoming;
  bool stopping = false;
  std::thread thread;
  std::list<std::unique_ptr<Transfer>> running;

  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
  }

  Status configure(Transfer& t) {
    CURL* h = t.easy = curl_easy_init();
    if (!h) return fail("cannot create a transfer");
    const auto& r = t.req;
    auto timeout = r.timeout().value_or(opts.total_timeout);
    bool ok = curl_easy_setopt(h, CURLOPT_URL, r.url().c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, r.follows_redirects() ? 1L : 0L) == CURLE_OK &&
              // An empty proxy disables proxies, also those of the environment.
              curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_connection_socket) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HEADERDATA, &t) == CURLE_OK;
    if (r.follows_redirects())
      ok = ok && curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L) == CURLE_OK;
    if (const auto& stall = r.stall_limits()) {
      ok = ok && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(stall->total.count())) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(stall->connect_timeout.count())) ==
               CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, stall->bytes_per_second)) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                            static_cast<long>(std::max<std::chrono::seconds::rep>(1, stall->window.count()))) == CURLE_OK;
    }
    if (opts.idle_keep) {
      if (opts.idle_keep->count() > 0)
        ok = ok && curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.idle_keep->count())) == CURLE_OK;
      else
        ok = ok && curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
    }
    if (extra)
      ok = ok && curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, extra.get()) == CURLE_OK;

    const auto& m = r.method();
    bool has_body = !r.body().empty() || m == "POST" || m == "PUT" || m == "PATCH";
    if (m == "GET") {
      ok = ok && curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    } else if (m == "POST") {
      ok = ok && curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK;
    } else {
      ok = ok && curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str()) == CURLE_OK;
    }
    if (has_body)
      ok = ok && curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body().size())) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body().data()) == CURLE_OK;

    // libcurl's own defaults that the service must not see: a form content
    // type on every POST and the 100-continue wait before large bodies.
    bool has_type = false;
    for (const auto& [k, v] : r.headers()) has_type |= header_name_equals(k, "content-type");
    std::vector<std::string> lines;
    if (!has_type) lines.emplace_back("Content-Type:");
    lines.emplace_back("Expect:");
    for (const auto& [k, v] : r.headers())
      // "name;" is libcurl's way of sending a header with an empty value.
      lines.push_back(v.empty() ? k + ";" : k + ": " + v);
    for (const auto& l : lines) {
      curl_slist* next = curl_slist_append(t.headers, l.c_str());
      if (!next) return fail("cannot build the request headers");
      t.headers = next;
    }
    ok = ok && curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers) == CURLE_OK;
    if (!ok) return fail("the HTTP library refused a request option");
    return {};
  }

  void finish(std::unique_ptr<Transfer> t, HttpResult r) {
    auto done = std::move(t->done);
    t.reset();
    done(std::move(r));
  }

  void loop() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> batch;
      {
        std::lock_guard lk(mu);
        if (stopping) break;
        batch.swap(incoming);
      }
      for (auto& t : batch) {
        if (auto st = configure(*t); !st) {
          finish(std::move(t), tl::unexpected(HttpError{HttpFailure::Build, st.error().context("build HTTP request")}));
          continue;
        }
        curl_multi_add_handle(multi, t->easy);
        running.push_back(std::move(t));
      }
      int still = 0;
      curl_multi_perform(multi, &still);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = std::find_if(running.begin(), running.end(), [&](auto& t) { return t->easy == msg->easy_handle; });
        if (it == running.end()) continue;
        auto t = std::move(*it);
        running.erase(it);
        CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi, t->easy);
        if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t->resp.body_cut)) {
          long status = 0;
          curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
          t->resp.status = static_cast<int>(status);
          HttpResponse resp = std::move(t->resp);
          finish(std::move(t), std::move(resp));
        } else if (t->too_large) {
          auto text = fmt::format("HTTP reply too large: over the limit of {}", size_text(t->cap));
          finish(std::move(t), tl::unexpected(HttpError{HttpFailure::TooLarge, Error(text)}));
        } else {
          std::string detail = t->errbuf[0] ? fmt::format("{} ({})", curl_easy_strerror(code), t->errbuf)
                                            : std::string(curl_easy_strerror(code));
          auto kind = classify(code);
          auto text = kind == HttpFailure::Timeout ? fmt::format("HTTP request timed out: {}", detail)
                                                   : fmt::format("HTTP request failed: {}", detail);
          finish(std::move(t), tl::unexpected(HttpError{kind, Error(text)}));
        }
      }
      // Idle, the thread sleeps until a request or the shutdown wakes it
      // (curl_multi_wakeup); with transfers under way libcurl's own timers
      // shorten the wait.
      curl_multi_poll(multi, nullptr, 0, running.empty() ? std::numeric_limits<int>::max() : 1000, nullptr);
    }
    // Shutting down: whatever is still under way ends with an error.
    std::deque<std::unique_ptr<Transfer>> rest;
    {
      std::lock_guard lk(mu);
      rest.swap(incoming);
    }
    for (auto& t : running) {
      curl_multi_remove_handle(multi, t->easy);
      rest.push_back(std::move(t));
    }
    running.clear();
    for (auto& t : rest) finish(std::move(t), tl::unexpected(HttpError{HttpFailure::Other, Error("HTTP client shut down")}));
  }
};

Result<std::shared_ptr<HttpClient>> HttpClient::build(const HttpClientOptions& opts) {
  static CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return fail(fmt::format("HTTP library init failed: {}", curl_easy_strerror(init)));
  auto impl = std::make_shared<Impl>();
  impl->opts = opts;
  if (opts.extra_ca_file) {
    auto extra = ExtraCerts::load(*opts.extra_ca_file);
    if (!extra) return fail(extra.error());
    impl->extra = *extra;
  }
  // libcurl 7.88 makes the multi handle's wake-up socket pair without
  // close-on-exec: every child (WebKit's processes, the URL opener, a restart
  // into an update) would inherit it.
  platform::with_new_sockets_close_on_exec([&] { impl->multi = curl_multi_init(); });
  if (!impl->multi) return fail("HTTP client could not be created");
  std::shared_ptr<HttpClient> client(new HttpClient(opts, std::move(impl)));
  try {
    // The thread holds the state too: should the last handle go inside a
    // completion on that thread, the state outlives the loop's last turn.
    auto m = client->impl_;
    m->thread = std::thread([m] { m->loop(); });
  } catch (const std::exception& e) {
    return fail(fmt::format("HTTP client thread could not be started: {}", e.what()));
  }
  return client;
}

HttpClient::HttpClient(HttpClientOptions opts, std::shared_ptr<Impl> impl) : opts_(std::move(opts)), impl_(std::move(impl)) {}

HttpClient::~HttpClient() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  if (impl_->multi) curl_multi_wakeup(impl_->multi);
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) impl_->thread.detach();
    else impl_->thread.join();
  }
}

void HttpClient::start(HttpRequest req, std::function<void(HttpResult)> done) {
  if (req.build_error()) {
    auto e = *req.build_error();
    done(tl::unexpected(HttpError{HttpFailure::Build, std::move(e)}));
    return;
  }
  {
    std::lock_guard lk(impl_->mu);
    impl_->incoming.push_back(std::make_unique<Transfer>(std::move(req), std::move(done), opts_.max_reply_bytes));
  }
  curl_multi_wakeup(impl_->multi);
}

}  // namespace quill
