#include "hook.h"

#include <mutex>
#include <string>

namespace qt {

namespace {
std::mutex g_mu;
std::string g_spec;
}  // namespace

void parse_ptt_key(std::string_view spec) {
  std::lock_guard lk(g_mu);
  g_spec = std::string(spec);
}

}  // namespace qt
