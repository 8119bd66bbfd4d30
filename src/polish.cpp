#include "polish.h"

namespace quill {

Result<std::shared_ptr<Polisher>> Polisher::build(std::string model) {
  auto http = HttpClient::build(HttpClientOptions::polisher());
  if (!http) return fail(std::move(http.error()).context("build polisher HTTP client").context("init polisher"));
  return std::shared_ptr<Polisher>(new Polisher(std::move(model), *http));
}

}  // namespace quill

#include "auth.h"

namespace quill {

void polish_sync_thread() {
  // Term synchronisation needs a signed-in session; without one there is nothing to reconcile.
  auto client = auth_client();
  if (!client) return;
  asio::io_context io;
  auto session = asio::co_spawn(io, client->current_session(), asio::use_future);
  io.run();
  if (!session.get()) return;
}

}  // namespace quill

namespace quill {

Task<std::optional<std::string>> polish_session_token() {
  auto client = auth_client();
  if (!client) co_return std::nullopt;
  auto session = co_await client->current_session();
  if (!session) co_return std::nullopt;
  co_return session->session_token;
}

Task<Result<std::string>> polish_text(Polisher&, std::string, std::string) {
  auto token = co_await polish_session_token();
  if (!token) co_return fail("polish: 未登录或 auth client 未注册");
  // The polish request to the service is not part of this build yet.
  co_return fail("polish: the polish service is not available in this build");
}

}  // namespace quill
