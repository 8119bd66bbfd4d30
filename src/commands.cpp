#include "commands.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string_view>

#include "app_state.h"
#include "bridge.h"
#include "config.h"
#include "hook.h"
#include "logging.h"
#include "os_info.h"
#include "platform/autostart.h"
#include "version.h"

namespace quill {

namespace {

using nlohmann::json;
using Body = std::function<void(CommandRequest&)>;

void answer(Reply& r, const Status& s) {
  if (s)
    r.ok(nullptr);
  else
    r.err(s.error().outer());
}

void get_auto_enter(CommandRequest& req) { req.reply->ok(AUTO_ENTER.load()); }

void set_auto_enter(CommandRequest& req) {
  auto enable = command_arg<bool>(req.args, "enable", req.command);
  if (!enable) return req.reply->err(enable.error().outer());
  AUTO_ENTER.store(*enable);
  auto s = update_config([&](AppConfig& c) { c.auto_enter = *enable; });
  if (s) QUILL_LOG_INFO("quill_talk", "auto_enter set to {}", *enable);
  answer(*req.reply, s);
}

void get_ptt_key(CommandRequest& req) {
  auto cfg = load_config();
  req.reply->ok(cfg ? cfg->ptt_key : std::string("RAlt"));
}

void set_ptt_key(CommandRequest& req) {
  auto name = command_arg<std::string>(req.args, "name", req.command);
  if (!name) return req.reply->err(name.error().outer());
  parse_ptt_key(*name);
  auto s = update_config([&](AppConfig& c) { c.ptt_key = *name; });
  if (s) QUILL_LOG_INFO("quill_talk", "ptt_key set to '{}'", *name);
  answer(*req.reply, s);
}

void resume_ptt_hook(CommandRequest& req) {
  auto cfg = load_config();
  if (!cfg) return req.reply->err(cfg.error().outer());
  parse_ptt_key(cfg->ptt_key);
  req.reply->ok(nullptr);
}

void get_autostart_enabled(CommandRequest& req) {
  auto v = req.app->autostart().is_enabled();
  if (!v) return req.reply->err(v.error().outer());
  req.reply->ok(*v);
}

void set_autostart_enabled(CommandRequest& req) {
  auto enable = command_arg<bool>(req.args, "enable", req.command);
  if (!enable) return req.reply->err(enable.error().outer());
  Autostart& a = req.app->autostart();
  answer(*req.reply, *enable ? a.enable() : a.disable());
}

void consume_autostart_flag(CommandRequest& req) {
  auto flag = req.app->state().get<AutostartFlag>();
  req.reply->ok(flag ? flag->value.exchange(false) : false);
}

void get_app_info(CommandRequest& req) {
  req.reply->ok(json{{"app_version", kAppVersion}, {"os_version", os_description()}});
}

const std::map<std::string, Body, std::less<>>& table() {
  static const std::map<std::string, Body, std::less<>> t = {
      {"get_auto_enter", get_auto_enter},
      {"set_auto_enter", set_auto_enter},
      {"get_ptt_key", get_ptt_key},
      {"set_ptt_key", set_ptt_key},
      {"resume_ptt_hook", resume_ptt_hook},
      {"get_autostart_enabled", get_autostart_enabled},
      {"set_autostart_enabled", set_autostart_enabled},
      {"consume_autostart_flag", consume_autostart_flag},
      {"get_app_info", get_app_info},
  };
  return t;
}

}  // namespace

bool dispatch_command(CommandRequest& req) {
  auto it = table().find(req.command);
  if (it == table().end()) return false;
  it->second(req);
  return true;
}

}  // namespace quill
