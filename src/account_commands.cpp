// The account commands of the panel: sign-in by QR code, its status and
// sign-out. They run as tasks on the shell's asynchronous runtime, since
// their bodies wait on the service.
#include "bridge.h"
#include "commands.h"
#include "engine.h"
#include "signin.h"

namespace quill {

namespace {

// The account client the commands work on, or an answered request.
std::shared_ptr<AuthClient> account_client(CommandRequest& req) {
  auto auth = req.app->state().get<AuthClient>();
  if (!auth) req.reply->err(fmt::format("{}: the account client is not available", req.command));
  return auth;
}

SignInEnv sign_in_env(AppHandle& app) {
  auto registered = app.state().get<SignInEnv>();
  SignInEnv env = registered ? *registered : default_sign_in_env();
  if (!env.clock) env.clock = steady_engine_clock();
  return env;
}

Task<void> auth_start_login(CommandRequest req) {
  auto auth = account_client(req);
  if (!auth) co_return;
  auto starting = start_login(req.app, auth, sign_in_env(*req.app));
  auto info = co_await std::move(starting);
  if (!info) {
    req.reply->err(info.error().outer());
    co_return;
  }
  nlohmann::ordered_json j;
  j["state"] = info->state;
  j["appid"] = info->appid;
  j["redirect_uri"] = info->redirect_uri;
  j["expires_at"] = info->expires_at;
  req.reply->ok_ordered(j);
}

Task<void> auth_get_status(CommandRequest req) {
  auto auth = account_client(req);
  if (!auth) co_return;
  auto asking = sign_in_status(*auth);
  auto status = co_await std::move(asking);
  req.reply->ok_ordered(status);
}

Task<void> auth_logout(CommandRequest req) {
  auto auth = account_client(req);
  if (!auth) co_return;
  auto signing_out = sign_out(req.app, auth, sign_in_env(*req.app));
  Status done = co_await std::move(signing_out);
  answer_status(*req.reply, done);
}

}  // namespace

void add_account_commands(CommandTable& t) {
  t.add_async("auth_start_login", auth_start_login)
      .add_async("auth_get_status", auth_get_status)
      .add_async("auth_logout", auth_logout);
}

}  // namespace quill
