// The fake service: Boost.Beast over OpenSSL on one Asio thread. All of Beast
// stays in this file (it is slow to compile).
#include "fakes/fake_service.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quill::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

// --- certificates -----------------------------------------------------------

[[noreturn]] void ssl_fail(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(std::string("fake service: ") + what + ": " + buf);
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr make_key() {
  KeyPtr k(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!k) ssl_fail("key generation");
  return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) ssl_fail("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

bool looks_like_ip(const std::string& s) {
  boost::system::error_code ec;
  asio::ip::make_address(s, ec);
  return !ec;
}

CertPtr make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const std::string& cn,
                  const std::vector<std::string>& names) {
  CertPtr c(X509_new(), X509_free);
  X509* x = c.get();
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : x;
  add_ext(x, iss, NID_subject_key_identifier, "hash");
  if (!issuer) {
    add_ext(x, iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x, iss, NID_authority_key_identifier, "keyid:always");
    add_ext(x, iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(x, iss, NID_ext_key_usage, "serverAuth");
    std::string san;
    for (const auto& n : names) {
      if (!san.empty()) san += ",";
      san += (looks_like_ip(n) ? "IP:" : "DNS:") + n;
    }
    if (!san.empty()) add_ext(x, iss, NID_subject_alt_name, san);
  }
  if (!X509_sign(x, signer, EVP_sha256())) ssl_fail("certificate signature");
  return c;
}

std::string cert_pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

struct Ca {
  KeyPtr key{nullptr, EVP_PKEY_free};
  CertPtr cert{nullptr, X509_free};
  std::string pem;
  std::filesystem::path dir;
  std::filesystem::path file;

  Ca() {
    key = make_key();
    cert = make_cert(key.get(), key.get(), nullptr, "quill-talk test CA", {});
    pem = cert_pem(cert.get());
    char tmpl[] = "/tmp/quill-test-ca.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("fake service: cannot make a folder for the test CA");
    dir = tmpl;
    file = dir / "ca.pem";
    std::ofstream(file, std::ios::binary) << pem;
  }
  ~Ca() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::shared_ptr<Ca> shared_ca() {
  static std::mutex mu;
  static std::shared_ptr<Ca> ca;
  std::lock_guard lk(mu);
  if (!ca) ca = std::make_shared<Ca>();
  return ca;
}

// --- recogniser frames -------------------------------------------------------

void put_be32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

}  // namespace

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return v;
  return std::nullopt;
}

size_t LoggedRequest::header_count(std::string_view name) const {
  size_t n = 0;
  for (const auto& h : headers) n += beast::iequals(h.first, name);
  return n;
}

std::string FakeService::result_frame(std::string_view json, bool last, int32_t sequence) {
  std::string f;
  f.push_back(0x11);
  f.push_back(static_cast<char>((9 << 4) | 0x1 | (last ? 0x2 : 0)));  // full server response, sequence present
  f.push_back(0x10);                                                   // JSON, not compressed
  f.push_back(0x00);
  put_be32(f, static_cast<uint32_t>(sequence));
  put_be32(f, static_cast<uint32_t>(json.size()));
  f.append(json);
  return f;
}

WsScript FakeService::default_recogniser_script(std::string text) {
  WsScript s;
  s.on_message = [text](const WsMessage& m, size_t) -> std::vector<WsAction> {
    // Flags bit 1 of byte 1 marks the client's last audio frame.
    if (m.binary && m.data.size() >= 2 && (static_cast<unsigned char>(m.data[1]) & 0x2)) {
      std::string json = R"({"result":{"text":")" + text + R"("}})";
      return {WsAction::send(result_frame(json, true, 2))};
    }
    return {};
  };
  return s;
}

std::optional<FakeReply> FakeService::default_reply(const LoggedRequest& req) {
  auto is = [&](std::string_view m, std::string_view p) { return req.method == m && req.path == p; };
  if (is("POST", "/api/auth/wechat/start"))
    return FakeReply{.body = R"({"ok":true,"state":"fake-state","appid":"fake-appid",)"
                             R"("redirect_uri":"https://127.0.0.1/callback","expires_at":4102444800000})"};
  if (is("GET", "/api/auth/wechat/poll")) return FakeReply{.body = R"({"ok":true,"status":"pending"})"};
  if (is("GET", "/login.html"))
    return FakeReply{.body = "<!doctype html><title>login</title><p>fake QR code</p>",
                     .headers = {{"Content-Type", "text/html; charset=utf-8"}}};
  if (is("POST", "/api/auth/logout")) return FakeReply{.body = R"({"ok":true})"};
  if (is("POST", "/api/polish"))
    return FakeReply{.body = R"({"choices":[{"message":{"role":"assistant","content":"fake polished text"}}]})"};
  if (is("GET", "/api/global-terms") || is("GET", "/api/user-terms"))
    return FakeReply{.body = R"({"ok":true,"terms":[],"hints":[],"updated_at":0})"};
  if (is("PUT", "/api/user-terms")) return FakeReply{.body = R"({"updated_at":1700000000000})"};
  if (is("GET", "/api/update/check")) return FakeReply{.status = 204};
  if (req.method == "GET" && req.path.rfind("/download/", 0) == 0)
    return FakeReply{.body = "fake package bytes", .headers = {{"Content-Type", "application/octet-stream"}}};
  return std::nullopt;
}

// --- the server ---------------------------------------------------------------

struct FakeService::Impl {
  FakeServiceOptions opts;
  std::shared_ptr<Ca> ca;
  KeyPtr server_key{nullptr, EVP_PKEY_free};
  CertPtr server_cert{nullptr, X509_free};
  // Declared before the I/O objects: the coroutines still suspended when the
  // io_context goes are destroyed with it and may hold handles into these.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  uint64_t generation = 0;  // bumped on every change the waits look at
  std::vector<std::shared_ptr<LoggedRequest>> log;
  std::map<std::pair<std::string, std::string>, FakeReply> standing;
  std::map<std::pair<std::string, std::string>, std::deque<FakeReply>> once;
  std::map<std::string, WsScript> ws_scripts;
  std::function<std::optional<FakeReply>(const LoggedRequest&)> first;
  std::function<void(const LoggedRequest&)> observer;
  size_t connections = 0;
  size_t handshakes = 0;
  bool holding_tls = false;
  uint64_t streamed = 0;

  ssl::context tls{ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Never expires: connections held before their TLS handshake wait on it,
  // and cancelling it lets them go on.
  asio::steady_timer tls_gate{io, asio::steady_timer::time_point::max()};
  uint16_t port = 0;
  std::thread thread;

  void changed() {
    {
      std::lock_guard lk(mu);
      ++generation;
    }
    cv.notify_all();
  }

  FakeReply pick(const LoggedRequest& req) {
    std::function<std::optional<FakeReply>(const LoggedRequest&)> fn;
    {
      std::lock_guard lk(mu);
      fn = first;
    }
    if (fn)
      if (auto r = fn(req)) return *r;
    std::lock_guard lk(mu);
    auto key = std::make_pair(req.method, req.path);
    if (auto it = once.find(key); it != once.end() && !it->second.empty()) {
      FakeReply r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
    if (auto it = standing.find(key); it != standing.end()) return it->second;
    if (auto r = default_reply(req)) return *r;
    return FakeReply{.status = 404, .body = "not found"};
  }

  void notify_observer(const std::shared_ptr<LoggedRequest>& rec) {
    std::function<void(const LoggedRequest&)> fn;
    LoggedRequest copy;
    {
      std::lock_guard lk(mu);
      fn = observer;
      if (fn) copy = *rec;
    }
    if (fn) fn(copy);
  }

  awaitable<void> sleep(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use_awaitable);
  }

  // The status line and headers by hand, then the pieces: a body that never
  // ends cannot be one Beast message.
  awaitable<void> write_stream(TlsStream& stream, const FakeReply& r) {
    const FakeStream& st = *r.stream;
    auto status = static_cast<http::status>(r.status);
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       (r.reason.empty() ? std::string(http::obsolete_reason(status)) : r.reason) + "\r\n";
    bool has_type = false;
    for (const auto& [k, v] : r.headers) {
      head += k + ": " + v + "\r\n";
      has_type |= beast::iequals(k, "content-type");
    }
    if (!has_type) head += "Content-Type: application/json\r\n";
    bool chunked = !st.content_length;
    head += chunked ? std::string("Transfer-Encoding: chunked\r\n")
                    : "Content-Length: " + std::to_string(*st.content_length) + "\r\n";
    head += "Connection: close\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(head), use_awaitable);
    uint64_t sent = 0;
    char size_line[32];
    while (!st.piece.empty() && (st.total == 0 || sent < st.total)) {
      if (sent > 0) co_await sleep(st.pause);
      std::string_view piece = st.piece;
      if (st.total) piece = piece.substr(0, static_cast<size_t>(std::min<uint64_t>(piece.size(), st.total - sent)));
      if (chunked) {
        int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
        std::array<asio::const_buffer, 3> bufs{asio::buffer(size_line, static_cast<size_t>(n)), asio::buffer(piece),
                                               asio::buffer("\r\n", 2)};
        co_await asio::async_write(stream, bufs, use_awaitable);
      } else {
        co_await asio::async_write(stream, asio::buffer(piece), use_awaitable);
      }
      sent += piece.size();
      {
        std::lock_guard lk(mu);
        streamed += piece.size();
      }
    }
    if (chunked) co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), use_awaitable);
    beast::error_code ec;
    stream.shutdown(ec);
  }

  awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket sock = co_await acceptor.async_accept(use_awaitable);
      int id;
      {
        std::lock_guard lk(mu);
        id = static_cast<int>(++connections);
      }
      changed();
      asio::co_spawn(io, serve(std::move(sock), id), asio::detached);
    }
  }

  bool tls_held() {
    std::lock_guard lk(mu);
    return holding_tls;
  }

  // Waits until the service ends (for a connection kept open and silent).
  awaitable<void> forever() {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
  }

  // Keeps the receive buffer of a connection that stops reading small, so
  // that the client's sends back up soon.
  static void shrink_receive_buffer(tcp::socket& s) {
    boost::system::error_code ignored;
    s.set_option(asio::socket_base::receive_buffer_size(1024), ignored);
  }

  awaitable<void> serve(tcp::socket sock, int id) {
    while (tls_held()) {
      boost::system::error_code ec;
      co_await tls_gate.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    try {
      TlsStream stream(std::move(sock), tls);
      co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
      {
        std::lock_guard lk(mu);
        ++handshakes;
      }
      changed();
      beast::flat_buffer buf;
      for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        parser.header_limit(256 * 1024);
        co_await http::async_read(stream, buf, parser, use_awaitable);
        auto req = parser.release();

        auto rec = std::make_shared<LoggedRequest>();
        rec->connection = id;
        rec->method = std::string(req.method_string());
        rec->target = std::string(req.target());
        auto q = rec->target.find('?');
        rec->path = rec->target.substr(0, q);
        rec->query = q == std::string::npos ? "" : rec->target.substr(q + 1);
        for (const auto& f : req) rec->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        rec->body = req.body();
        rec->websocket = ws::is_upgrade(req);
        {
          std::lock_guard lk(mu);
          log.push_back(rec);
        }
        changed();

        if (rec->websocket) {
          co_await serve_websocket(std::move(stream), std::move(req), rec);
          co_return;
        }

        FakeReply r = pick(*rec);
        co_await sleep(r.delay);
        if (r.close) {
          notify_observer(rec);
          co_return;  // the socket closes with the stream, no reply
        }
        if (r.stream) {
          co_await write_stream(stream, r);
          notify_observer(rec);
          co_return;
        }
        if (r.raw) {
          if (r.drip)
            for (size_t i = 0; i < r.raw->size(); ++i)
              co_await asio::async_write(stream, asio::buffer(r.raw->data() + i, 1), use_awaitable);
          else
            co_await asio::async_write(stream, asio::buffer(*r.raw), use_awaitable);
          notify_observer(rec);
          co_await sleep(r.hold);
          co_return;
        }
        http::response<http::string_body> res;
        res.version(req.version());
        res.result(static_cast<unsigned>(r.status));
        if (!r.reason.empty()) res.reason(r.reason);
        bool has_type = false;
        for (const auto& [k, v] : r.headers) {
          res.insert(k, v);
          has_type |= beast::iequals(k, "content-type");
        }
        if (!has_type && !r.body.empty()) res.set(http::field::content_type, "application/json");
        res.body() = r.body;
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        co_await http::async_write(stream, res, use_awaitable);
        notify_observer(rec);
        if (!req.keep_alive()) {
          beast::error_code ec;
          stream.shutdown(ec);
          co_return;
        }
      }
    } catch (const std::exception&) {
      // The client went away or spoke something else: the connection ends.
    }
  }

  using WsSocket = ws::stream<TlsStream>;
  // What the scripted replies of one WebSocket wait to be written.
  struct WsQueue {
    std::deque<WsAction> items;
    bool done = false;          // the reading ended: nothing more will come
    asio::steady_timer signal;  // cancelled on each change
    void push(std::vector<WsAction> acts) {
      for (auto& a : acts) items.push_back(std::move(a));
      signal.cancel();
    }
  };

  awaitable<void> ws_write_loop(WsSocket& wsock, WsQueue& q) {
    try {
      for (;;) {
        while (q.items.empty() && !q.done) {
          q.signal.expires_at(asio::steady_timer::time_point::max());
          boost::system::error_code ec;
          co_await q.signal.async_wait(asio::redirect_error(use_awaitable, ec));
        }
        if (q.items.empty()) co_return;
        WsAction a = std::move(q.items.front());
        q.items.pop_front();
        co_await sleep(a.delay);
        if (a.kind == WsAction::Send) {
          wsock.binary(a.message.binary);
          co_await wsock.async_write(asio::buffer(a.message.data), use_awaitable);
        } else if (a.kind == WsAction::Close) {
          ws::close_reason reason(a.close_code);
          co_await wsock.async_close(reason, use_awaitable);
          co_return;
        } else if (a.kind == WsAction::Raw) {
          co_await asio::async_write(wsock.next_layer(), asio::buffer(a.message.data), use_awaitable);
        } else if (a.kind == WsAction::Reset) {
          auto& s = beast::get_lowest_layer(wsock).socket();
          boost::system::error_code ignored;
          s.set_option(asio::socket_base::linger(true, 0), ignored);
          s.close(ignored);
          co_return;
        } else if (a.kind == WsAction::Drop) {
          beast::get_lowest_layer(wsock).close();
          co_return;
        }
      }
    } catch (const std::exception&) {
      // The client went away: nothing more to write.
    }
  }

  awaitable<void> ws_read_loop(WsSocket& wsock, WsQueue& q, const WsScript& script,
                               std::shared_ptr<LoggedRequest> rec) {
    try {
      size_t index = 0;
      for (;;) {
        beast::flat_buffer msg;
        co_await wsock.async_read(msg, use_awaitable);
        WsMessage m{beast::buffers_to_string(msg.data()), wsock.got_binary()};
        {
          std::lock_guard lk(mu);
          rec->ws_messages.push_back(m);
        }
        changed();
        std::vector<WsAction> acts;
        if (script.on_message) acts = script.on_message(m, index);
        const bool stall =
            std::any_of(acts.begin(), acts.end(), [](const WsAction& a) { return a.kind == WsAction::Stall; });
        q.push(std::move(acts));
        ++index;
        if (stall) {
          shrink_receive_buffer(beast::get_lowest_layer(wsock).socket());
          co_await forever();
        }
      }
    } catch (const std::exception&) {
    }
    q.done = true;
    q.signal.cancel();
    changed();
  }

  awaitable<void> serve_websocket(TlsStream stream, http::request<http::string_body> req,
                                  std::shared_ptr<LoggedRequest> rec) {
    WsScript script;
    bool found = false;
    {
      std::lock_guard lk(mu);
      if (auto it = ws_scripts.find(rec->path); it != ws_scripts.end()) {
        script = it->second;
        found = true;
      }
    }
    if (!found && rec->path == "/api/asr/volcano") {
      script = default_recogniser_script();
      found = true;
    }
    if (!found) script.refuse_status = 404;
    co_await sleep(script.upgrade_delay);
    if (script.refuse_status) {
      http::response<http::string_body> res{static_cast<http::status>(script.refuse_status), req.version()};
      res.body() = "upgrade refused";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, use_awaitable);
      notify_observer(rec);
      co_return;
    }

    WsSocket wsock(std::move(stream));
    wsock.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
    // Noted when the frame arrives: the read itself only ends after the TLS
    // shutdown that follows, which a client may never send.
    wsock.control_callback([this, rec](ws::frame_type kind, beast::string_view) {
      if (kind != ws::frame_type::close) return;
      {
        std::lock_guard lk(mu);
        rec->ws_closed_by_client = true;
      }
      changed();
    });
    co_await wsock.async_accept(req, use_awaitable);
    if (script.flood_pings) {
      shrink_receive_buffer(beast::get_lowest_layer(wsock).socket());
      try {
        for (;;) co_await wsock.async_ping({}, use_awaitable);
      } catch (const std::exception&) {
        // The client went away.
      }
      co_return;
    }

    // Writes go through one queue served by one writer, so a scripted delay
    // never stops the reading. Reader and writer run side by side and this
    // frame, which owns what both use, waits for both to end.
    WsQueue q{{}, false, asio::steady_timer(io, asio::steady_timer::time_point::max())};
    q.push(script.on_open);
    // Named, not temporaries in the co_await: g++ 12 may destroy those twice.
    using namespace asio::experimental::awaitable_operators;
    auto reading = ws_read_loop(wsock, q, script, rec);
    auto writing = ws_write_loop(wsock, q);
    auto both = std::move(reading) && std::move(writing);
    co_await std::move(both);
    notify_observer(rec);
  }
};

FakeService::FakeService(FakeServiceOptions opts) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.opts = std::move(opts);
  m.ca = m.opts.own_ca ? std::make_shared<Ca>() : shared_ca();
  m.server_key = make_key();
  m.server_cert = make_cert(m.server_key.get(), m.ca->key.get(), m.ca->cert.get(), "quill-talk fake service",
                            m.opts.cert_names);
  SSL_CTX* ctx = m.tls.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, m.server_cert.get()) != 1) ssl_fail("server certificate");
  if (SSL_CTX_use_PrivateKey(ctx, m.server_key.get()) != 1) ssl_fail("server key");

  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), m.opts.port);
  m.acceptor.open(ep.protocol());
  m.acceptor.set_option(tcp::acceptor::reuse_address(true));
  m.acceptor.bind(ep);
  m.acceptor.listen();
  m.port = m.acceptor.local_endpoint().port();
  asio::co_spawn(m.io, m.accept_loop(), asio::detached);
  m.thread = std::thread([this] {
    try {
      impl_->io.run();
    } catch (...) {
    }
  });
}

FakeService::~FakeService() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t FakeService::port() const { return impl_->port; }
std::string FakeService::base_url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
std::string FakeService::ca_file() const { return impl_->ca->file.string(); }
std::string FakeService::ca_pem() const { return impl_->ca->pem; }

void FakeService::reply(std::string method, std::string path, FakeReply r) {
  std::lock_guard lk(impl_->mu);
  impl_->standing[{std::move(method), std::move(path)}] = std::move(r);
}

void FakeService::reply_once(std::string method, std::string path, FakeReply r) {
  std::lock_guard lk(impl_->mu);
  impl_->once[{std::move(method), std::move(path)}].push_back(std::move(r));
}

void FakeService::handler(std::function<std::optional<FakeReply>(const LoggedRequest&)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->first = std::move(fn);
}

void FakeService::websocket(std::string path, WsScript script) {
  std::lock_guard lk(impl_->mu);
  impl_->ws_scripts[std::move(path)] = std::move(script);
}

void FakeService::on_logged(std::function<void(const LoggedRequest&)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->observer = std::move(fn);
}

std::vector<LoggedRequest> FakeService::requests() const {
  std::lock_guard lk(impl_->mu);
  std::vector<LoggedRequest> out;
  out.reserve(impl_->log.size());
  for (const auto& r : impl_->log) out.push_back(*r);
  return out;
}

void FakeService::clear_log() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
}

size_t FakeService::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}

size_t FakeService::handshakes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->handshakes;
}

void FakeService::hold_tls(bool on) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->holding_tls = on;
  }
  if (!on) asio::post(impl_->io, [m = impl_.get()] { m->tls_gate.cancel(); });
}

std::vector<int> FakeService::client_sockets() const {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int fd = std::stoi(name);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    uint16_t peer_port = 0;
    if (peer.ss_family == AF_INET) peer_port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6) peer_port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    if (peer_port == impl_->port) out.push_back(fd);
  }
  return out;
}

uint64_t FakeService::streamed_bytes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->streamed;
}

bool FakeService::wait_until(const std::function<bool(const std::vector<LoggedRequest>&)>& pred,
                             std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lk(impl_->mu);
      seen = impl_->generation;
    }
    if (pred(requests())) return true;
    std::unique_lock lk(impl_->mu);
    if (!impl_->cv.wait_until(lk, deadline, [&] { return impl_->generation != seen; })) {
      lk.unlock();
      return pred(requests());
    }
  }
}

bool FakeService::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  return wait_until([n](const std::vector<LoggedRequest>& log) { return log.size() >= n; }, timeout);
}

}  // namespace quill::test
