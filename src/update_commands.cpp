// The update commands of the panel (install the offered update, dismiss the
// offer) and the start-up check. The commands run as tasks on the shell's
// asynchronous runtime, since an installation downloads. The slot of the
// offer is held only while its content is replaced or taken out, never
// across a download, a log line or an event: a second `apply_update` during
// a download finds the slot empty at once.
#include "update_commands.h"

#include "update_install.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "bridge.h"
#include "commands.h"
#include "logging.h"

namespace quill {

namespace {

constexpr const char* kTarget = "quill_talk";
constexpr const char* kNothingPending = "没有待装更新";

UpdateEnv env_of(AppHandle& app) {
  auto registered = app.state().get<UpdateEnv>();
  UpdateEnv env = registered ? *registered : UpdateEnv{};
  UpdateEnv fallback = default_update_env();
  if (!env.make_updater) env.make_updater = fallback.make_updater;
  if (!env.install) env.install = fallback.install;
  if (!env.restart) env.restart = fallback.restart;
  return env;
}

Task<std::optional<UpdateOffer>> take_offer(PendingUpdate& pending) {
  auto guard = co_await pending.slot.lock();
  co_return std::exchange(pending.slot.get(), std::nullopt);
}

Task<void> apply_update(CommandRequest req) {
  auto pending = req.app->state().get<PendingUpdate>();
  std::optional<UpdateOffer> offer;
  if (pending) offer = co_await take_offer(*pending);
  if (!offer) {
    req.reply->err(kNothingPending);
    co_return;
  }
  QUILL_LOG_INFO(kTarget, "applying update v{}...", offer->version);
  auto env = env_of(*req.app);
  auto updater = env.make_updater();
  if (!updater) {
    QUILL_LOG_WARN(kTarget, "download_and_install failed: {}", updater.error());
    req.reply->err(updater.error().outer());
    co_return;
  }
  auto done = co_await (*updater)->download_and_install(
      *offer, [](size_t, std::optional<uint64_t>) {}, [] {},
      [&](const std::filesystem::path& archive) { return env.install(archive, offer->version); });
  if (!done) {
    const auto& text = done.error().error.outer();
    QUILL_LOG_WARN(kTarget, "download_and_install failed: {}", text);
    if (done.error().kind == UpdateFailure::Download) {
      // A download that did not arrive may be tried again: the offer goes
      // back unless the slot was filled meanwhile.
      auto guard = co_await pending->slot.lock();
      if (!pending->slot.get()) pending->slot.get() = std::move(*offer);
    }
    req.reply->err(text);
    co_return;
  }
  QUILL_LOG_INFO(kTarget, "update installed, restarting");
  // The page gets no answer: the program restarts. The request is kept so
  // that its end does not answer in its place.
  {
    // Never destroyed: a reply destroyed at exit would still answer.
    static std::mutex mu;
    static auto* kept = new std::vector<std::shared_ptr<Reply>>();
    std::lock_guard lk(mu);
    kept->push_back(req.reply);
  }
  env.restart(*req.app);
}

Task<void> dismiss_update(CommandRequest req) {
  if (auto pending = req.app->state().get<PendingUpdate>()) (void)co_await take_offer(*pending);
  req.reply->ok(nullptr);
}

}  // namespace

UpdateEnv default_update_env() {
  UpdateEnv env;
  env.make_updater = updater_from_manifest;
  env.install = install_over_running_copy;
  env.restart = [](AppHandle& app) {
    // The lines queued so far ("update installed, restarting" among them)
    // reach the file before this process image is replaced.
    log::flush_for_exit();
    auto failed = restart_running_program();
    // The new version is in place; it starts with the next launch.
    QUILL_LOG_WARN(kTarget, "restart after the update failed: {}", failed.error());
    app.exit(0);
  };
  return env;
}

Task<void> check_for_update(std::shared_ptr<AppHandle> app, std::shared_ptr<PendingUpdate> pending, UpdateEnv env) {
  if (!env.make_updater) env.make_updater = default_update_env().make_updater;
  auto updater = env.make_updater();
  if (!updater) {
    QUILL_LOG_WARN(kTarget, "updater init failed: {}", updater.error());
    co_return;
  }
  auto checked = co_await (*updater)->check();
  if (!checked) {
    QUILL_LOG_WARN(kTarget, "update check failed: {}", checked.error());
    co_return;
  }
  if (!*checked) {
    QUILL_LOG_INFO(kTarget, "no update available");
    co_return;
  }
  UpdateOffer offer = std::move(**checked);
  std::string version = offer.version, notes = offer.notes;
  QUILL_LOG_INFO(kTarget, "update available: v{}", version);
  {
    auto guard = co_await pending->slot.lock();
    pending->slot.get() = std::move(offer);
  }
  nlohmann::ordered_json info;
  info["notes"] = notes;
  info["version"] = version;
  if (auto sent = app->emit("update:available", nlohmann::json(info)); !sent)
    QUILL_LOG_WARN(kTarget, "emit update:available failed: {}", sent.error());
}

void add_update_commands(CommandTable& t) { t.add_async("apply_update", apply_update).add_async("dismiss_update", dismiss_update); }

}  // namespace quill
