// The polisher: the polish model name and its HTTP client.
#pragma once

#include <memory>
#include <string>

#include "error.h"
#include "http.h"

namespace qt {

class Polisher {
 public:
  static Result<std::shared_ptr<Polisher>> build(std::string model);
  const std::string& model() const { return model_; }

 private:
  Polisher(std::string model, std::shared_ptr<HttpClient> http) : model_(std::move(model)), http_(std::move(http)) {}
  std::string model_;
  std::shared_ptr<HttpClient> http_;
};

}  // namespace qt

namespace qt {
// Reconciles the user's term list with the service once per start, on a
// thread of its own.
void polish_sync_thread();
}  // namespace qt
