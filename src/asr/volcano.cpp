// The cloud recogniser's WebSocket session on Boost.Beast over TLS. Beast is
// kept inside this one file: it is expensive to compile.
//
// One stream per utterance. Everything the stream receives arrives as an
// event on one queue, in order: the audio chunks and the stop from the
// recogniser (so audio fed before the stop always goes out before the last
// frame), the server's messages from a reader that keeps reading while a
// frame is being written, and the deadline timer.
#include "asr/volcano.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>


#include <atomic>
#include <cstdlib>
#include <thread>
#include <variant>

#include "asr/volcano_codec.h"
#include "auth.h"
#include "logging.h"
#include "platform/sockets.h"
#include "tls_trust.h"

namespace quill {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using volcano::Bytes;

constexpr const char* kTarget = kVolcanoLogTarget;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// --- events of one stream ---------------------------------------------------
struct Chunk {
  Bytes pcm;
};
struct Stop {};
struct Abandoned {};  // the recogniser let go of the stream without a stop
struct DeadlineDue {};
struct ServerBinary {
  Bytes bytes;
};
struct ServerClosed {
  std::string close;  // the received close code and reason, for the log
};
struct ServerEnded {};
struct ServerFailed {
  std::string cause;
};
using Event = std::variant<Chunk, Stop, Abandoned, DeadlineDue, ServerBinary, ServerClosed, ServerEnded, ServerFailed>;
using Events = Channel<Event>;

// The stream's result, handed from the stream task to `finish` once.
class ResultCell {
 public:
  void set(Result<std::string> r) {
    std::unique_lock lk(mu_);
    if (value_ || closed_) return;
    value_ = std::move(r);
    wake(lk);
  }
  // The stream task ended without a result.
  void close() {
    std::unique_lock lk(mu_);
    if (value_ || closed_) return;
    closed_ = true;
    wake(lk);
  }

  // Waits at most `limit`: the result, or nothing when the time ran out or
  // the task ended without one (closed() tells which).
  static Task<std::optional<Result<std::string>>> wait(std::shared_ptr<ResultCell> cell,
                                                        std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    // Plain pointers into this frame: g++ 12 may destroy the captures of a
    // co_await expression's temporaries twice.
    auto* keep = &cell;
    auto* t = &timer;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [keep, t](auto handler) {
          auto w = detail::Waiter<>::make(std::move(handler));
          ResultCell& c = **keep;
          std::unique_lock lk(c.mu_);
          if (c.value_ || c.closed_) {
            lk.unlock();
            w.complete();
            return;
          }
          c.waiter_.emplace(std::move(w));
          lk.unlock();
          t->async_wait([cell = *keep](boost::system::error_code) {
            std::unique_lock lk2(cell->mu_);
            cell->wake(lk2);
          });
        },
        asio::use_awaitable);
    timer.cancel();
    std::optional<Result<std::string>> out;
    {
      std::lock_guard lk(cell->mu_);
      out = std::move(cell->value_);
    }
    co_return out;
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  void wake(std::unique_lock<std::mutex>& lk) {
    if (!waiter_) return;
    auto w = std::move(*waiter_);
    waiter_.reset();
    lk.unlock();
    w.complete();
  }
  std::mutex mu_;
  std::optional<Result<std::string>> value_;
  bool closed_ = false;
  std::optional<detail::Waiter<>> waiter_;
};

// Closes the cell if the task is destroyed before it sent its result.
struct ResultSender {
  std::shared_ptr<ResultCell> cell;
  ~ResultSender() { cell->close(); }
};

std::string new_uuid() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

std::string percent_encode(std::string_view s) {
  static const char* hexd = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hexd[c >> 4];
      out += hexd[c & 15];
    }
  }
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The certificates the service's TLS trusts: those of the account client's
// HTTP client (the system's plus the service's extra CA file), so that the
// WebSocket trusts exactly the peers the HTTP calls trust.
Status configure_trust(ssl::context& ctx, const AuthClient& auth) {
  std::optional<std::filesystem::path> extra_file =
      auth.client() ? auth.client()->options().extra_ca_file : service_ca_file();
  std::shared_ptr<const ExtraCerts> extra;
  if (extra_file) {
    auto loaded = ExtraCerts::load(*extra_file);
    if (!loaded) return fail(loaded.error());
    extra = *loaded;
  }
  return prepare_service_tls(ctx.native_handle(), extra);
}

// "None", or the received close frame's code and reason.
std::string describe_close(const websocket::close_reason& cr) {
  if (cr.code == websocket::close_code::none && cr.reason.empty()) return "None";
  return fmt::format("Some(CloseFrame {{ code: {}, reason: {:?} }})", static_cast<unsigned>(cr.code),
                     std::string(cr.reason.data(), cr.reason.size()));
}

using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One connection: the TLS context must outlive the stream that uses it.
struct Connection {
  ssl::context tls{ssl::context::tls_client};
  std::optional<WsStream> ws;
};

// A stream's connection as the recogniser and the stream's own limits see
// it, touched only on the network thread. Severing closes the socket: every
// operation on it (connect, handshakes, a blocked send, the reader) ends at
// once with an error, and so does the stream.
struct Lifeline {
  std::weak_ptr<Connection> conn;
  std::optional<std::string> severed;  // why, once severed

  void sever(std::string why) {
    if (severed) return;
    severed = std::move(why);
    if (auto c = conn.lock(); c && c->ws) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*c->ws).socket().close(ignored);
    }
  }
};

// Severs the connection unless it is destroyed within `limit`.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor ex, std::shared_ptr<Lifeline> link, std::chrono::milliseconds limit, std::string why)
      : state_(std::make_shared<State>()), timer_(ex, limit) {
    timer_.async_wait([state = state_, link = std::move(link), why = std::move(why)](boost::system::error_code ec) {
      if (ec || state->done) return;
      state->fired = true;
      link->sever(why);
    });
  }
  ~Watchdog() {
    state_->done = true;
    timer_.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool done = false;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

// Severs the stream's connection after `grace` (at once when zero): the
// recogniser let go of the stream, which by then has either ended or is
// stuck on a service that does not answer.
void sever_after(asio::io_context& io, std::shared_ptr<Lifeline> link, std::chrono::milliseconds grace) {
  auto timer = std::make_shared<asio::steady_timer>(io, grace);
  timer->async_wait([timer, link = std::move(link)](boost::system::error_code) { link->sever("given up"); });
}

// The bytes of audio fed to a stream and not yet taken by it.
using UnsentAudio = std::atomic<std::size_t>;

Task<Status> connect(Connection& c, const Lifeline& link, const WsEndpoint& ep, const AuthClient& auth) {
  auto ex = co_await asio::this_coro::executor;
  if (auto t = configure_trust(c.tls, auth); !t) co_return t;
  c.ws.emplace(ex, c.tls);
  auto& ws = *c.ws;

  tcp::resolver resolver(ex);
  auto [rerr, addrs] = co_await resolver.async_resolve(ep.host, ep.port, nothrow);
  if (rerr) co_return fail(fmt::format("resolve {}: {}", ep.host, rerr.message()));
  // Each attempt's socket is close-on-exec from its creation: a process
  // started meanwhile (WebKit's, while the windows are being built) must
  // not inherit the connection and keep it open after we close it.
  beast::error_code cerr = asio::error::host_not_found;
  for (const auto& entry : addrs) {
    if (link.severed) co_return fail(*link.severed);
    auto& sock = beast::get_lowest_layer(ws).socket();
    beast::error_code ignored;
    sock.close(ignored);
    const auto proto = entry.endpoint().protocol();
    std::error_code oerr;
    platform::NativeSocket fd = platform::open_private_socket(proto.family(), proto.type(), proto.protocol(), oerr);
    if (fd == platform::kNoSocket) {
      cerr = beast::error_code(oerr.value(), boost::system::system_category());
      continue;
    }
    sock.assign(proto, static_cast<tcp::socket::native_handle_type>(fd), cerr);
    if (cerr) {
      platform::close_socket(fd);
      continue;
    }
    auto [e] = co_await beast::get_lowest_layer(ws).async_connect(entry.endpoint(), nothrow);
    cerr = e;
    if (!cerr) break;
  }
  if (cerr) co_return fail(fmt::format("connect {}:{}: {}", ep.host, ep.port, cerr.message()));

  boost::system::error_code ip_ec;
  asio::ip::make_address(ep.host, ip_ec);
  if (ip_ec) SSL_set_tlsext_host_name(ws.next_layer().native_handle(), ep.host.c_str());
  ws.next_layer().set_verify_callback(ssl::host_name_verification(ep.host));
  auto [terr] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, nothrow);
  if (terr) co_return fail(fmt::format("TLS handshake: {}", terr.message()));

  // The plain RFC 6455 opening handshake: no extra headers, no extensions.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  websocket::response_type res;
  auto [herr] = co_await ws.async_handshake(res, ep.host_header, ep.target, nothrow);
  if (herr) {
    if (res.result_int() != 0 && res.result() != beast::http::status::switching_protocols)
      co_return fail(fmt::format("HTTP error: {} {}", res.result_int(), std::string(res.reason())));
    co_return fail(fmt::format("WebSocket handshake: {}", herr.message()));
  }
  ws.binary(true);
  co_return Status{};
}

// Reads the server's messages into the stream's events until the connection ends.
Task<void> read_server(std::shared_ptr<Connection> conn, std::shared_ptr<Lifeline> link, Events::Sender out) {
  auto& ws = *conn->ws;
  for (;;) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, nothrow);
    (void)n;
    if (ec && link->severed) {
      out.send(ServerFailed{*link->severed});
      co_return;
    }
    if (ec == websocket::error::closed) {
      out.send(ServerClosed{describe_close(ws.reason())});
      co_return;
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      out.send(ServerEnded{});
      co_return;
    }
    if (ec) {
      out.send(ServerFailed{ec.message()});
      co_return;
    }
    if (ws.got_text()) continue;
    auto data = buf.cdata();
    Bytes bytes(static_cast<const std::uint8_t*>(data.data()), static_cast<const std::uint8_t*>(data.data()) + data.size());
    if (!out.send(ServerBinary{std::move(bytes)})) co_return;
  }
}

void publish_partial(PartialText& p, std::uint64_t stream, const std::string& text) {
  std::lock_guard lk(p.mu);
  if (p.stream == stream) p.text = text;
}

// The body of one stream: connect, send the init request, then run the
// turn loop until the last package, a close, an error or the deadline.
Task<Result<std::string>> volcano_session(std::shared_ptr<AuthClient> auth, std::shared_ptr<Events::Receiver> events,
                                          Events::Sender self, std::shared_ptr<PartialText> partial,
                                          std::uint64_t stream, VolcanoTimings timings,
                                          std::shared_ptr<Lifeline> link, std::shared_ptr<UnsentAudio> unsent) {
  const std::string request_id = new_uuid();
  std::optional<AuthSession> session;
  if (auth) {
    auto reading = auth->current_session();
    session = co_await std::move(reading);
  }
  if (!session) co_return fail("volcano: 未登录，无法获取 session_token");

  auto ep = volcano_endpoint(auth->base_url(), session->session_token);
  if (!ep) co_return fail(std::move(ep.error()).context("parse ws url"));

  auto conn = std::make_shared<Connection>();
  link->conn = conn;
  {
    auto connecting = connect(*conn, *link, *ep, *auth);
    if (auto c = co_await std::move(connecting); !c) co_return fail(std::move(c.error()).context("ws connect (proxy)"));
  }
  auto& ws = *conn->ws;
  QUILL_LOG_INFO(kTarget, "volcano ws connected via proxy (request_id={})", request_id);

  // A send that does not complete within its limit (the service stopped
  // reading) fails, and the connection goes with it.
  auto ex = co_await asio::this_coro::executor;
  const std::string send_late = fmt::format("a frame was not sent within {} ms", timings.send_timeout.count());
  auto write = [&ws, &ex, &link, &timings, &send_late](const Bytes& frame) -> Task<boost::system::error_code> {
    Watchdog limit(ex, link, timings.send_timeout, send_late);
    auto [ec, n] = co_await ws.async_write(asio::buffer(frame), nothrow);
    (void)n;
    if (limit.fired()) ec = asio::error::timed_out;
    co_return ec;
  };

  {
    std::string init = volcano::init_request_json(new_uuid());
    Bytes frame = volcano::encode_frame(volcano::kFullClientRequest, volcano::kFlagSequence,
                                        std::span(reinterpret_cast<const std::uint8_t*>(init.data()), init.size()), 1);
    auto sending = write(frame);
    if (auto ec = co_await std::move(sending); ec)
      co_return fail(Error(ec.message()).context("send init frame"));
  }

  asio::co_spawn(ex, read_server(conn, link, self), asio::detached);
  asio::steady_timer deadline(ex);
  bool deadline_armed = false;
  auto arm_deadline = [&] {
    if (deadline_armed) return;
    deadline_armed = true;
    deadline.expires_after(timings.deadline);
    deadline.async_wait([self](boost::system::error_code ec) {
      if (!ec) self.send(DeadlineDue{});
    });
  };
  // Every end but the deadline lets go of the connection without a closing handshake.
  struct Release {
    std::shared_ptr<Connection> conn;
    asio::steady_timer& deadline;
    ~Release() {
      deadline.cancel();
      boost::system::error_code ignored;
      beast::get_lowest_layer(*conn->ws).socket().close(ignored);
    }
  } release{conn, deadline};

  std::int32_t seq = 1;
  Bytes pending;
  std::string last_text;
  bool finishing = false;

  for (;;) {
    auto receiving = events->recv();
    auto next = co_await std::move(receiving);
    if (!next) co_return last_text;  // cannot happen: this task holds a sender
    Event ev = std::move(*next);

    if (auto* chunk = std::get_if<Chunk>(&ev)) {
      *unsent -= chunk->pcm.size();
      if (finishing) continue;
      if (!pending.empty()) {
        ++seq;
        Bytes frame = volcano::encode_frame(volcano::kAudioOnlyRequest, volcano::kFlagSequence, pending, seq);
        auto sending = write(frame);
        if (auto ec = co_await std::move(sending); ec) {
          QUILL_LOG_WARN(kTarget, "volcano ws send chunk err: {}", ec.message());
          finishing = true;
          arm_deadline();
        }
      }
      pending = std::move(chunk->pcm);
    } else if (std::holds_alternative<Stop>(ev)) {
      if (finishing) continue;
      finishing = true;
      ++seq;
      Bytes frame = volcano::encode_frame(volcano::kAudioOnlyRequest, volcano::kFlagLast, pending, -seq);
      QUILL_LOG_INFO(kTarget, "volcano send last frame seq=-{} payload_len={}", seq, pending.size());
      auto sending = write(frame);
      if (auto ec = co_await std::move(sending); ec) QUILL_LOG_WARN(kTarget, "volcano ws send last frame err: {}", ec.message());
      arm_deadline();
    } else if (std::holds_alternative<Abandoned>(ev)) {
      if (finishing) continue;
      finishing = true;
      arm_deadline();
    } else if (std::holds_alternative<DeadlineDue>(ev)) {
      QUILL_LOG_WARN(kTarget, "volcano deadline 3s elapsed, return last_text='{}'", last_text);
      websocket::stream_base::timeout bound{};
      bound.handshake_timeout = timings.close_wait;
      bound.idle_timeout = websocket::stream_base::none();
      bound.keep_alive_pings = false;
      ws.set_option(bound);
      // The closing handshake's own bound starts only once the close frame
      // can be written; this one holds also while a write is stuck.
      Watchdog limit(ex, link, timings.close_wait, "the closing handshake did not end");
      auto [ec] = co_await ws.async_close(websocket::close_reason{}, nothrow);
      (void)ec;
      co_return last_text;
    } else if (auto* msg = std::get_if<ServerBinary>(&ev)) {
      QUILL_LOG_DEBUG(kTarget, "volcano recv {} bytes", msg->bytes.size());
      auto out = volcano::parse_server_frame(msg->bytes);
      if (auto* e = std::get_if<Error>(&out)) co_return fail(std::move(*e));
      if (auto* r = std::get_if<volcano::FrameResult>(&out)) {
        if (r->text && !r->text->empty()) {
          publish_partial(*partial, stream, *r->text);
          last_text = *r->text;
        }
        if (r->last) {
          QUILL_LOG_INFO(kTarget, "volcano got last package, final='{}'", last_text);
          co_return last_text;
        }
      }
    } else if (auto* closed = std::get_if<ServerClosed>(&ev)) {
      QUILL_LOG_INFO(kTarget, "volcano ws closed: {}", closed->close);
      if (finishing) co_return last_text;
      co_return fail("ws closed before finish");
    } else if (std::holds_alternative<ServerEnded>(ev)) {
      if (finishing) co_return last_text;
      co_return fail("ws stream ended");
    } else if (auto* failed = std::get_if<ServerFailed>(&ev)) {
      co_return fail(fmt::format("ws recv err: {}", failed->cause));
    }
  }
}

Task<void> volcano_session_task(std::shared_ptr<AuthClient> auth, std::shared_ptr<Events::Receiver> events,
                                Events::Sender self, std::shared_ptr<PartialText> partial, std::uint64_t stream,
                                VolcanoTimings timings, std::shared_ptr<ResultCell> cell,
                                std::shared_ptr<Lifeline> link, std::shared_ptr<UnsentAudio> unsent) {
  ResultSender result{cell};
  Result<std::string> r;
  try {
    auto running = volcano_session(std::move(auth), std::move(events), std::move(self), std::move(partial), stream,
                                   timings, std::move(link), std::move(unsent));
    r = co_await std::move(running);
  } catch (const std::exception& e) {
    r = fail(fmt::format("volcano stream failed: {}", e.what()));
  }
  // Nobody may wait any more (finish timed out, or the stream was abandoned):
  // then the result is simply dropped.
  cell->set(std::move(r));
}

}  // namespace

Result<WsEndpoint> volcano_endpoint(const std::string& base_url, const std::string& token) {
  std::string_view rest = base_url;
  constexpr std::string_view kScheme = "https://";
  if (rest.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), rest.begin(), [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
    return fail("the service address does not start with https://");
  rest.remove_prefix(kScheme.size());
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (path.find_first_of("?#") != std::string_view::npos) return fail("the service address has a query or fragment");
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (authority.find('@') != std::string_view::npos) return fail("the service address names a user");

  WsEndpoint ep;
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("the service address has an unclosed [");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("the service address has text after its host");
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("the service address names no host");
  for (char c : host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '%' || c == '\\' || c == '"' || c == '<' || c == '>')
      return fail("the service address has an invalid host");
  if (!port.empty() || authority.back() == ':') {
    if (!all_digits(port) || port.size() > 5 || std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535)
      return fail("the service address has an invalid port");
  }
  ep.host = std::string(host);
  ep.port = port.empty() ? "443" : std::string(port);
  std::string bracketed = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  ep.host_header = ep.port == "443" ? bracketed : bracketed + ":" + ep.port;
  ep.target = std::string(path) + "/api/asr/volcano?token=" + percent_encode(token);
  return ep;
}

// --- the recogniser ---------------------------------------------------------

struct VolcanoAsr::Session {
  Events::Sender events;
  std::shared_ptr<ResultCell> result;
  std::shared_ptr<Lifeline> link;
  std::shared_ptr<UnsentAudio> unsent;
  asio::io_context* io = nullptr;
  // How long an abandoned stream may take to end by itself: its deadline,
  // then its closing handshake (counted twice: the deadline starts a little
  // after the abandonment).
  std::chrono::milliseconds grace{0};
  bool stopped = false;
  // Letting go of the stream: after the stop, `finish` has its result (the
  // stream has ended) or gave up waiting, so the connection goes at once; an
  // abandoned stream gets its deadline first.
  ~Session() {
    if (!stopped) events.send(Abandoned{});
    sever_after(*io, link, stopped ? std::chrono::milliseconds(0) : grace);
  }
};

// The thread the streams run on: one thread, so each stream's WebSocket and
// state are only ever touched by it.
struct VolcanoAsr::Network {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
  Network() {
    thread = std::thread([this] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          QUILL_LOG_ERROR(kTarget, "volcano network thread: {}", e.what());
        }
      }
    });
  }
  ~Network() {
    guard.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

VolcanoAsr::VolcanoAsr(std::shared_ptr<AuthClient> auth, VolcanoTimings timings)
    : auth_(std::move(auth)), timings_(timings) {
  try {
    net_ = std::make_unique<Network>();
  } catch (const std::system_error& e) {
    QUILL_LOG_ERROR(kTarget, "volcano network thread cannot start: {}", e.what());
  }
  QUILL_LOG_INFO(kTarget, "{}", kVolcanoReadyLine);
}

VolcanoAsr::~VolcanoAsr() {
  slot_.get().reset();  // lets go of the stream on the network thread, which then stops
  net_.reset();
}

Status VolcanoAsr::begin() {
  std::uint64_t stream;
  {
    std::lock_guard lk(partial_->mu);
    partial_->text.clear();
    stream = ++partial_->stream;
  }
  if (!net_) return fail("volcano network thread is not running");

  auto [tx, rx] = Events::make();
  auto cell = std::make_shared<ResultCell>();
  auto link = std::make_shared<Lifeline>();
  auto unsent = std::make_shared<UnsentAudio>(0);
  asio::co_spawn(net_->io,
                 volcano_session_task(auth_, std::make_shared<Events::Receiver>(std::move(rx)), tx, partial_, stream,
                                      timings_, cell, link, unsent),
                 asio::detached);
  auto session = std::make_unique<Session>();
  session->events = tx;
  session->result = cell;
  session->link = link;
  session->unsent = unsent;
  session->io = &net_->io;
  session->grace = timings_.deadline + 2 * timings_.close_wait;

  auto guard = slot_.try_lock();
  if (!guard) return fail("session lock busy in begin");
  slot_.get() = std::move(session);  // abandons the stream that was there
  return {};
}

void VolcanoAsr::feed(std::span<const float> samples) {
  Bytes pcm = volcano::pcm16_from_samples(samples);
  auto guard = slot_.try_lock();
  if (!guard || !slot_.get()) return;
  // Audio waiting for a connection that does not come up, or for sends
  // that do not go out, is held only up to its cap.
  UnsentAudio& unsent = *slot_.get()->unsent;
  if (unsent + pcm.size() > timings_.max_unsent_audio) return;
  const std::size_t size = pcm.size();
  unsent += size;
  if (!slot_.get()->events.send(Chunk{std::move(pcm)})) unsent -= size;
}

std::string VolcanoAsr::partial() {
  std::lock_guard lk(partial_->mu);
  return partial_->text;
}

Task<Result<std::string>> VolcanoAsr::finish(Runtime&) {
  std::unique_ptr<Session> session;
  {
    auto locking = slot_.lock();
    auto guard = co_await std::move(locking);
    session = std::move(slot_.get());
  }
  if (!session) co_return fail("no active volcano session");
  session->stopped = true;
  session->events.send(Stop{});

  auto waiting = ResultCell::wait(session->result, timings_.finish_timeout);
  auto got = co_await std::move(waiting);
  if (got) co_return std::move(*got);
  if (session->result->closed()) co_return fail("final_rx recv: channel closed");
  co_return fail("volcano finish timeout (5s) — server 未回 last package");
}

std::optional<AsyncMutex::Guard> VolcanoAsr::hold_session_slot() { return slot_.try_lock(); }

}  // namespace quill
