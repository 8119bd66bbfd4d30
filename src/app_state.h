// The process-wide records, gathered in one home: start-up builds one
// `AppState` and passes it on (the engine holds it, the shell's commands find
// it by type); a test builds a fresh one, so nothing ever needs resetting.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "hook.h"
#include "learn.h"
#include "runtime.h"
#include "terms.h"
#include "tray.h"

namespace quill {

class AuthClient;

// True when this process was launched by the start-with-system entry.
struct AutostartFlag {
  std::atomic<bool> value{false};
};

// An update found by the start-up check, waiting for the user.
struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string url;
  std::string signature;
};
struct PendingUpdate {
  AsyncCell<std::optional<UpdateOffer>> slot;
};

struct AppState {
  // `user_terms_file` is where the user's term set is loaded from on its
  // first use (start-up: user_terms_path); empty: no file.
  explicit AppState(TermState::PathFn user_terms_file = {});
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Press Return after typing the text.
  std::atomic<bool> AUTO_ENTER{false};
  // The trigger: PTT_VK, PTT_MODS, PTT_MOUSE, PTT_PRESSED, PTT_ANY_SIDE, PTT_SENDER.
  PttState ptt;
  // The account client, set once by start-up right after the engine is
  // built; unset is treated like a missing session.
  SetOnceCell<std::shared_ptr<AuthClient>> AUTH_CLIENT;
  // True while a learning run exists.
  std::atomic<bool> LEARN_RUNNING{false};
  // The damaged term file the learning trigger last reported.
  DamagedTermFileNote learn_damaged_terms;
  // The engine's phase as the tray shows it, and the tray's pictures (set by
  // start-up before the shell is built).
  std::atomic<TrayState> TRAY_STATE{0};
  TrayImages tray_images;
  // The term sets USER_TERMS (terms.user()) and GLOBAL_TERMS (terms.global()),
  // each loaded on its first use.
  TermState terms;

  // AUTH_CLIENT's client, or nullptr while unset.
  std::shared_ptr<AuthClient> auth_client() const;
};

// The trigger record of `state`, sharing its lifetime (for the hook thread).
std::shared_ptr<PttState> ptt_of(const std::shared_ptr<AppState>& state);

// True when `args` (program path first) holds "--autostart" exactly.
bool launched_from_autostart(int argc, const char* const* argv);

}  // namespace quill
