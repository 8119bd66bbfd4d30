// The fake quill-talk service for tests: one TLS port on 127.0.0.1 serving
// HTTPS and secure WebSockets, replies scripted per test, and a log of every
// request. Every service test uses this one fake; extend it, never copy it.
//
//   quill::test::FakeService svc;                      // listening at once
//   svc.reply("POST", "/api/polish", {.status = 500, .body = "boom"});
//   svc.reply_once("GET", "/api/user-terms", {.delay = 200ms});
//   svc.reply("GET", "/api/update/check", {.stream = FakeStream{}});  // an endless body
//   // trust svc.ca_file() (QUILL_TALK_CA_FILE), then request svc.url("/api/polish")
//   auto log = svc.requests();                         // method, path, query, headers, body
//   svc.wait_for_requests(2);                          // bounded wait for the server side
//
// WebSockets: svc.websocket("/api/asr/volcano", script) sends the script's
// opening frames after the upgrade, then answers each message read with what
// `on_message` returns; every message read is logged on the request record.
//
// Certificates: a test CA made in-process when first needed (one per test
// process, PEM written to a private temporary folder), and a server
// certificate for "localhost" and 127.0.0.1 signed by it. `own_ca` gives the
// service a CA of its own that nobody trusts; `cert_names` changes the names.
//
// Every endpoint of the service, the update check and the package download
// have a default reply (see `default_reply` in fake_service.cpp); a request
// that matches nothing gets 404.
//
// The same class runs as the standalone program `fake_service` for tests of
// the real binary (tests/fakes/fake_service_main.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quill::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A reply body written piece by piece: `piece` again and again until `total`
// bytes are out (0: without end, until the client goes), with `pause` before
// each piece after the first. Sent chunked unless `content_length` announces
// a length (which need not be the truth).
struct FakeStream {
  std::string piece = std::string(16 * 1024, 'x');
  uint64_t total = 0;
  std::chrono::milliseconds pause{0};
  std::optional<uint64_t> content_length;
};

// One scripted HTTP reply.
struct FakeReply {
  int status = 200;
  std::string body;
  Headers headers;                     // Content-Type defaults to application/json for a body
  std::chrono::milliseconds delay{0};  // waited before answering (or closing)
  bool close = false;                  // close the connection without any reply
  std::optional<std::string> raw;      // written as-is instead of a reply, then the connection closes
  std::chrono::milliseconds hold{0};   // after `raw`: the connection stays open, silent, this long (a stall)
  bool drip = false;                   // `raw` written one byte per TLS record, back to back (a busy transfer)
  std::string reason;                  // reason phrase; empty: the standard one
  std::optional<FakeStream> stream;    // a body written in pieces instead of `body` (then the connection closes)
};

// One WebSocket message, as read or as sent.
struct WsMessage {
  std::string data;
  bool binary = true;
};

// One step of a WebSocket script.
struct WsAction {
  enum Kind { Send, Close, Drop, Reset, Raw, Stall };
  Kind kind = Send;
  WsMessage message;
  std::chrono::milliseconds delay{0};  // waited before this step
  uint16_t close_code = 1000;

  static WsAction send(std::string bytes, std::chrono::milliseconds delay = {}) {
    return {Send, {std::move(bytes), true}, delay};
  }
  static WsAction text(std::string s, std::chrono::milliseconds delay = {}) {
    return {Send, {std::move(s), false}, delay};
  }
  // A close frame with `code`.
  static WsAction close(uint16_t code = 1000, std::chrono::milliseconds delay = {}) {
    return {Close, {}, delay, code};
  }
  // The TCP connection dropped without a close frame.
  static WsAction drop(std::chrono::milliseconds delay = {}) { return {Drop, {}, delay}; }
  // The TCP connection reset (RST): the client's next read or write fails.
  static WsAction reset(std::chrono::milliseconds delay = {}) { return {Reset, {}, delay}; }
  // Bytes written on the TLS stream as they are, outside any WebSocket frame.
  static WsAction raw(std::string bytes) { return {Raw, {std::move(bytes), true}}; }
  // From now on the service reads nothing (and takes little into its receive
  // buffer), so the client's sends soon stop going out; the connection stays.
  static WsAction stall() { return {Stall, {}}; }
};

struct WsScript {
  int refuse_status = 0;          // answer the upgrade request with this HTTP status instead
  std::chrono::milliseconds upgrade_delay{0};  // waited before answering the upgrade (a slow connect)
  bool flood_pings = false;  // after the upgrade: read nothing, send pings as fast as the connection takes them
  std::vector<WsAction> on_open;  // right after the upgrade
  // Called for each message read (index from 0); the actions are queued in order.
  std::function<std::vector<WsAction>(const WsMessage&, size_t index)> on_message;
};

// One request as the service saw it.
struct LoggedRequest {
  int connection = 0;  // connections are numbered from 1 in accept order
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;   // raw, without the '?'
  Headers headers;     // in the order sent
  std::string body;
  bool websocket = false;
  std::vector<WsMessage> ws_messages;  // read from the client, in order
  bool ws_closed_by_client = false;    // the client sent a close frame

  // The first value of header `name` (case-insensitive), if sent.
  std::optional<std::string> header(std::string_view name) const;
  size_t header_count(std::string_view name) const;
};

struct FakeServiceOptions {
  std::vector<std::string> cert_names{"localhost", "127.0.0.1"};  // IP addresses become IP names
  bool own_ca = false;
  uint16_t port = 0;  // 0: a free port
};

class FakeService {
 public:
  explicit FakeService(FakeServiceOptions opts = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  uint16_t port() const;
  // "https://127.0.0.1:<port>" (no trailing slash).
  std::string base_url() const;
  std::string url(std::string_view path_and_query) const { return base_url() + std::string(path_and_query); }
  // The CA that signed this service's certificate (PEM file and text).
  std::string ca_file() const;
  std::string ca_pem() const;

  // The standing reply for `method` and `path` (without query), replacing
  // the default.
  void reply(std::string method, std::string path, FakeReply r);
  // A reply used once, before the standing one; several queue up in order.
  void reply_once(std::string method, std::string path, FakeReply r);
  // Sees every HTTP request first; a reply it returns wins over the scripts.
  void handler(std::function<std::optional<FakeReply>(const LoggedRequest&)> fn);
  void websocket(std::string path, WsScript script);
  // Called after each HTTP reply is written and after each WebSocket ends.
  void on_logged(std::function<void(const LoggedRequest&)> fn);

  std::vector<LoggedRequest> requests() const;
  void clear_log();
  size_t connections() const;   // TCP connections accepted
  size_t handshakes() const;    // TLS handshakes completed
  // While on, connections are accepted but their TLS handshake is not
  // answered (nothing is read or written); turned off, they go on as usual.
  void hold_tls(bool on);
  // The descriptors of this process connected to this service: the clients'
  // side of its connections that are still open.
  std::vector<int> client_sockets() const;
  uint64_t streamed_bytes() const;  // body bytes written by `stream` replies so far

  // Bounded waits for the server side; true when the condition was met.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  bool wait_until(const std::function<bool(const std::vector<LoggedRequest>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // The default reply of the service for a request (no script involved).
  static std::optional<FakeReply> default_reply(const LoggedRequest& req);
  // The default WebSocket script of the recogniser endpoint: answers the
  // last audio frame with one final result frame holding `text`.
  static WsScript default_recogniser_script(std::string text = "fake transcript");
  // One server result frame of the recogniser protocol (plain JSON payload).
  static std::string result_frame(std::string_view json, bool last, int32_t sequence = 1);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quill::test
