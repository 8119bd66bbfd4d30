// Stand-ins for the service clients on a platform that does not build them
// yet (libcurl and OpenSSL): the clients are made, so the program starts as
// it does elsewhere, and every request or session fails with why.
#include "asr/volcano.h"
#include "http.h"
#include "logging.h"
#include "signin.h"

namespace quill {

namespace {
constexpr const char* kNotBuilt = "not built for this platform yet";
}

struct HttpClient::Impl {};

Result<std::shared_ptr<HttpClient>> HttpClient::build(const HttpClientOptions& opts) {
  return std::shared_ptr<HttpClient>(new HttpClient(opts, std::make_shared<Impl>()));
}

HttpClient::HttpClient(HttpClientOptions opts, std::shared_ptr<Impl> impl) : opts_(std::move(opts)), impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

void HttpClient::start(HttpRequest, std::function<void(HttpResult)> done) {
  done(tl::unexpected(HttpError{HttpFailure::Other, Error(kNotBuilt).context("HTTP client")}));
}

Result<std::string> login_page_url(std::string_view, const WechatStartResponse&) {
  return fail(Error(kNotBuilt).context("sign-in page"));
}

struct VolcanoAsr::Session {};
struct VolcanoAsr::Network {};

// Made as elsewhere, with the same start-up record; each session then fails.
VolcanoAsr::VolcanoAsr(std::shared_ptr<AuthClient> auth, VolcanoTimings timings)
    : auth_(std::move(auth)), timings_(timings) {
  QUILL_LOG_INFO(kVolcanoLogTarget, "{}", kVolcanoReadyLine);
}

VolcanoAsr::~VolcanoAsr() = default;

Status VolcanoAsr::begin() { return fail(Error(kNotBuilt).context("cloud recogniser")); }

void VolcanoAsr::feed(std::span<const float>) {}

std::string VolcanoAsr::partial() { return {}; }

Task<Result<std::string>> VolcanoAsr::finish(Runtime&) {
  co_return fail(Error(kNotBuilt).context("cloud recogniser"));
}

std::optional<AsyncMutex::Guard> VolcanoAsr::hold_session_slot() { return std::nullopt; }

}  // namespace quill
