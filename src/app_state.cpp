/*
 * Sets up the process-wide record, hands out shared pointers to parts of it, and looks for the
 * autostart argument.
 */
#include "app_state.h"

#include <cstring>

namespace quill {

AppState::AppState(TermState::PathFn user_terms_file)
    : terms(user_terms_file ? std::move(user_terms_file)
                            : TermState::PathFn([] { return std::optional<std::filesystem::path>(); })) {}

std::shared_ptr<AuthClient> AppState::auth_client() const {
  const auto* client = AUTH_CLIENT.get();
  return client ? *client : nullptr;
}

std::shared_ptr<PttState> ptt_of(const std::shared_ptr<AppState>& state) {
  // The aliasing constructor points at the member but shares ownership of the whole state, keeping
  // it alive.
  return std::shared_ptr<PttState>(state, &state->ptt);
}

bool launched_from_autostart(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "--autostart") == 0) return true;
  return false;
}

}  // namespace quill
