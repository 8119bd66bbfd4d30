#include "polish.h"

namespace qt {

Result<std::shared_ptr<Polisher>> Polisher::build(std::string model) {
  auto http = HttpClient::build({std::chrono::milliseconds(5000), std::chrono::seconds(60)});
  if (!http) return fail(std::move(http.error()).context("build polisher HTTP client").context("init polisher"));
  return std::shared_ptr<Polisher>(new Polisher(std::move(model), *http));
}

}  // namespace qt

#include "auth.h"

namespace qt {

void polish_sync_thread() {
  // Term synchronisation needs a signed-in session; without one there is nothing to reconcile.
  auto client = auth_client();
  if (!client || !client->current_session()) return;
}

}  // namespace qt
