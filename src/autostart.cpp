/*
 * Applies the start-with-system defaults once, using two config flags to tell a first run, an
 * entry still to be renewed and finished work apart. Failures are logged, not returned.
 */
#include "autostart.h"

#include "config.h"
#include "logging.h"

namespace quill {

namespace {
constexpr std::string_view kTarget = "quill_talk";
}  // namespace

void apply_autostart_defaults(Autostart& autostart) {
  auto cfg = load_config();
  if (!cfg) return;
  if (!cfg->autostart_default_applied) {
    if (auto s = autostart.enable(); !s) QUILL_LOG_WARN(kTarget, "first-run autostart enable failed: {}", s.error());
    // Both flags are set even when enable() failed, so it is not tried again at the next start.
    auto p = update_config([](AppConfig& c) {
      c.autostart_default_applied = true;
      c.autostart_args_migrated = true;
    });
    if (!p) QUILL_LOG_WARN(kTarget, "persist autostart first-run flags failed: {}", p.error());
    return;
  }
  if (cfg->autostart_args_migrated) return;
  auto enabled = autostart.is_enabled();
  // An entry that is switched off, or whose state cannot be read, is left alone but still marked
  // as migrated.
  if (enabled && *enabled) {
    if (auto s = autostart.disable(); !s) QUILL_LOG_WARN(kTarget, "autostart args migration: disable failed: {}", s.error());
    if (auto s = autostart.enable(); !s)
      QUILL_LOG_WARN(kTarget, "autostart args migration: re-enable failed: {}", s.error());
    else
      QUILL_LOG_INFO(kTarget, "autostart args migrated to include --autostart");
  }
  auto p = update_config([](AppConfig& c) { c.autostart_args_migrated = true; });
  if (!p) QUILL_LOG_WARN(kTarget, "persist autostart_args_migrated failed: {}", p.error());
}

}  // namespace quill
