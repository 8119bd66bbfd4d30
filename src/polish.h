// The polisher: the polish model name and its HTTP client.
#pragma once

#include <memory>
#include <string>

#include "error.h"
#include "http.h"
#include "runtime.h"

#include <optional>

namespace quill {

class Polisher {
 public:
  static Result<std::shared_ptr<Polisher>> build(std::string model);
  const std::string& model() const { return model_; }
  const HttpClient& http() const { return *http_; }

 private:
  Polisher(std::string model, std::shared_ptr<HttpClient> http) : model_(std::move(model)), http_(std::move(http)) {}
  std::string model_;
  std::shared_ptr<HttpClient> http_;
};

}  // namespace quill

namespace quill {
// Reconciles the user's term list with the service once per start, on a
// thread of its own.
void polish_sync_thread();
}  // namespace quill

namespace quill {
// The session token of the signed-in user, or none when the account client
// is not registered or nobody is signed in.
Task<std::optional<std::string>> polish_session_token();

// Polishes the raw transcript of one dictation for the recogniser `engine`
// ("sherpa" or "volcano"). Needs a signed-in session; the caller falls back
// to the raw text on any error.
Task<Result<std::string>> polish_text(Polisher& polisher, std::string raw, std::string engine);
}  // namespace quill
