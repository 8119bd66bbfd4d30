// The panel's settings and small commands: the push-to-talk trigger (and its
// pause while the panel captures a new one), auto-Enter, start with the
// system, the one-shot autostart flag, versions, the web-site link and the
// panel's size. All run on the event-loop thread.
//
// Setters change the running state first and persist afterwards (one key,
// read-modify-write of config.toml), so a change takes effect even when the
// file cannot be written. Failures go to the page only, never to the log.
#include <nlohmann/json.hpp>

#include "app_state.h"
#include "bridge.h"
#include "commands.h"
#include "config.h"
#include "hook.h"
#include "logging.h"
#include "os_info.h"
#include "platform/autostart.h"
#include "platform/url_opener.h"
#include "site_config.h"
#include "version.h"

namespace quill {

namespace {

using nlohmann::json;
constexpr std::string_view kTarget = "quill_talk";

// The largest side a page may ask the panel to take, in logical pixels.
constexpr uint32_t kMaxPanelSide = 16384;

// The shared records the commands work on, or an answered request.
std::shared_ptr<AppState> app_state(CommandRequest& req) {
  auto state = req.app->state().get<AppState>();
  if (!state) req.reply->err(fmt::format("{}: the shared state is not available", req.command));
  return state;
}

void get_ptt_key(CommandRequest& req) {
  auto cfg = load_config();
  req.reply->ok(cfg ? cfg->ptt_key : std::string("RAlt"));
}

void set_ptt_key(CommandRequest& req) {
  auto name = command_arg<std::string>(req.args, "name", req.command);
  if (!name) return req.reply->err(name.error().outer());
  // No trigger name is this long; refusing it keeps the running trigger, the
  // file and the log as they are.
  if (name->size() > kMaxTriggerNameBytes)
    return req.reply->err(
        fmt::format("trigger name too long: {} bytes, at most {}", name->size(), kMaxTriggerNameBytes));
  auto state = app_state(req);
  if (!state) return;
  parse_ptt_key(state->ptt, *name);
  auto s = update_config([&](AppConfig& c) { c.ptt_key = *name; });
  if (s) QUILL_LOG_INFO(kTarget, "ptt_key set to '{}'", *name);
  answer_status(*req.reply, s);
}

void pause_ptt_hook_command(CommandRequest& req) {
  auto state = app_state(req);
  if (!state) return;
  pause_ptt_hook(state->ptt);
  req.reply->ok(nullptr);
}

void resume_ptt_hook(CommandRequest& req) {
  auto state = app_state(req);
  if (!state) return;
  auto cfg = load_config();
  if (!cfg) return req.reply->err(cfg.error().outer());
  parse_ptt_key(state->ptt, cfg->ptt_key);
  req.reply->ok(nullptr);
}

void get_auto_enter(CommandRequest& req) {
  if (auto state = app_state(req)) req.reply->ok(state->AUTO_ENTER.load());
}

void set_auto_enter(CommandRequest& req) {
  auto enable = command_arg<bool>(req.args, "enable", req.command);
  if (!enable) return req.reply->err(enable.error().outer());
  auto state = app_state(req);
  if (!state) return;
  state->AUTO_ENTER.store(*enable);
  auto s = update_config([&](AppConfig& c) { c.auto_enter = *enable; });
  if (s) QUILL_LOG_INFO(kTarget, "auto_enter set to {}", *enable);
  answer_status(*req.reply, s);
}

void get_autostart_enabled(CommandRequest& req) {
  auto v = req.app->autostart().is_enabled();
  if (!v) return req.reply->err(v.error().outer());
  req.reply->ok(*v);
}

void set_autostart_enabled(CommandRequest& req) {
  Autostart& ext = req.app->autostart();
  auto enable = command_arg<bool>(req.args, "enable", req.command);
  if (!enable) return req.reply->err(enable.error().outer());
  auto s = *enable ? ext.enable() : ext.disable();
  if (s) QUILL_LOG_INFO(kTarget, "autostart set to {}", *enable);
  answer_status(*req.reply, s);
}

void consume_autostart_flag(CommandRequest& req) {
  auto flag = req.app->state().get<AutostartFlag>();
  req.reply->ok(flag ? flag->value.exchange(false) : false);
}

void get_app_info(CommandRequest& req) {
  nlohmann::ordered_json info;
  info["app_version"] = kAppVersion;
  info["os_version"] = os_description();
  req.reply->ok_ordered(info);
}

void open_official_site(CommandRequest& req) { answer_status(*req.reply, platform::open_url(kSiteUrl)); }

void panel_resize(CommandRequest& req) {
  AppHandle& app = *req.app;
  auto width = command_arg<uint32_t>(req.args, "width", req.command);
  if (!width) return req.reply->err(width.error().outer());
  auto height = command_arg<uint32_t>(req.args, "height", req.command);
  if (!height) return req.reply->err(height.error().outer());
  if (!app.window_exists("panel")) return req.reply->err("panel window not found");
  // The window system cannot take sides this large; refuse them as the
  // shell refuses a size of zero.
  if (*width > kMaxPanelSide || *height > kMaxPanelSide) return req.reply->err("window size out of range");
  answer_status(*req.reply, app.set_size("panel", *width, *height));
}

}  // namespace

void add_settings_commands(CommandTable& t) {
  t.add("get_ptt_key", get_ptt_key)
      .add("set_ptt_key", set_ptt_key)
      .add("pause_ptt_hook", pause_ptt_hook_command)
      .add("resume_ptt_hook", resume_ptt_hook)
      .add("get_auto_enter", get_auto_enter)
      .add("set_auto_enter", set_auto_enter)
      .add("get_autostart_enabled", get_autostart_enabled)
      .add("set_autostart_enabled", set_autostart_enabled)
      .add("consume_autostart_flag", consume_autostart_flag)
      .add("get_app_info", get_app_info)
      .add("open_official_site", open_official_site)
      .add("panel_resize", panel_resize);
}

}  // namespace quill
