/*
 * Brings up the parts that need a running shell, one after the other: autostart defaults, tray,
 * tray animation, update check and dictation. A tray or dictation failure returns its Status at
 * once and skips what follows, without undoing what was already started.
 */
#include "setup.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app_state.h"
#include "autostart.h"
#include "engine.h"
#include "logging.h"
#include "tray.h"
#include "unicode.h"

namespace quill {

namespace {
// `_Exit` runs no exit handlers and no static destructors, so stderr and the log are flushed by
// hand first.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  log::flush_for_exit();
  std::_Exit(101);
}
}  // namespace

Status setup_app(std::shared_ptr<AppState> state, std::shared_ptr<PendingUpdate> pending, std::shared_ptr<Engine> engine,
                 std::shared_ptr<AppHandle> app, const SetupThreads& threads, const UpdateCheck& update_check,
                 const StartDictation& start_dictation) {
  apply_autostart_defaults(app->autostart());

  if (auto s = build_main_tray(*state, *app); !s) return s;

  if (threads.start_tray_animation) {
    threads.start_tray_animation(app);
  } else {
    try {
      // The thread is detached and can outlive this call, so it holds its own shared pointers to
      // both records.
      std::thread([state, app] { tray_animation_thread(state, app); }).detach();
    } catch (const std::exception&) {
      fatal("failed to spawn the tray animation thread");
    }
  }

  if (update_check) {
    app->async_runtime().spawn([update_check, app, pending]() -> Task<void> { co_await update_check(app, pending); });
  }

  if (start_dictation) {
    if (auto s = start_dictation(engine, app); !s) return s;
  } else if (engine) {
    engine->set_ui(UiContext{app});
  }

  if (engine)
    QUILL_LOG_INFO("quill_talk::engine", "engine started; sherpa model = {}", unicode::path_text(engine->config().sherpa_model_dir));
  return {};
}

}  // namespace quill
