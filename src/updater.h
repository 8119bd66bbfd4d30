// The self-updater: asks the update endpoint whether a newer version exists,
// downloads the offered package into a private temporary file, checks its
// minisign signature against the built-in public key, and that the signed
// trusted comment names the offered version's package, and hands the
// verified file to the installer. Nothing unverified ever reaches the
// installer.
//
// The check is one GET of the endpoint template with its placeholders filled
// in (also where they stand percent-encoded), `Accept: application/json`, no
// redirects. The download is one GET with `Accept: application/octet-stream`
// that follows https redirects only, with a connect time-out, an abort when
// the transfer stalls, a total time limit and a size cap; the free space of
// the download folder is checked before the first byte is written.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.h"
#include "error.h"
#include "http.h"
#include "platform/files.h"
#include "runtime.h"
#include "update_install.h"

namespace quill {

// The endpoint template with "{{current_version}}", "{{target}}", "{{arch}}"
// and "{{bundle_type}}" replaced, plain or percent-encoded.
struct UpdateTarget {
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string bundle_type = std::string(build_install_kind());
};
std::string fill_update_endpoint(std::string_view endpoint_template, const UpdateTarget& t);

// The file name of the package of `version` for `t`, which the release's
// signed trusted comment names in its "file" field:
// "quill-talk-<version>-<target>-<arch>.tar.gz".
std::string update_package_name(const UpdateTarget& t, std::string_view version);

// Semantic-version order of two version texts (a leading "v" ignored):
// negative, zero or positive like strcmp; nothing when either is not a
// semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The endpoint's reply read: nothing when there is no newer version than
// `t.current_version`, else the offer (version without a leading "v").
Result<std::optional<UpdateOffer>> read_update_reply(const HttpResponse& reply, const UpdateTarget& t);

// The largest update package the download accepts (bytes).
inline constexpr uint64_t kUpdatePackageCap = 256 << 20;

struct UpdaterOptions {
  std::string endpoint;  // the template
  std::string pubkey;    // base64 of the minisign public key file
  UpdateTarget target;
  HttpClientOptions http = HttpClientOptions::updater();
  // The download: connect time-out, stall abort and total time limit.
  HttpRequest::StallLimits download_limits{std::chrono::seconds(30), 1024, std::chrono::seconds(60),
                                           std::chrono::minutes(30)};
  // The download's size cap; and the free space of a folder, checked against
  // the package's announced size (the cap when none is announced) before
  // anything is written.
  uint64_t max_package_bytes = kUpdatePackageCap;
  std::function<Result<uint64_t>(const std::filesystem::path&)> free_space = platform::free_space;
  // Where the private download folder is made; empty: the system's temporary folder.
  std::filesystem::path temp_root;
};

// Why a download-and-install failed: the package could not be fetched (the
// offer may be tried again), its signature did not hold, or the installer
// refused it.
enum class UpdateFailure { Download, Signature, Install };
struct UpdateError {
  UpdateFailure kind = UpdateFailure::Download;
  Error error;
};

using InstallUpdate = std::function<Status(const std::filesystem::path& verified_archive)>;
// Called per received piece with its size and the total size when known.
using DownloadProgress = std::function<void(size_t piece, std::optional<uint64_t> total)>;

class Updater {
 public:
  // Fails when the public key or the endpoint is unusable, or no HTTP client
  // can be built.
  static Result<std::shared_ptr<Updater>> build(UpdaterOptions opts);

  // Nothing: no newer version.
  Task<Result<std::optional<UpdateOffer>>> check();

  // Downloads `offer`'s package, verifies it and runs `install` with the
  // verified file; the file and its folder are gone when this returns.
  Task<tl::expected<void, UpdateError>> download_and_install(UpdateOffer offer, DownloadProgress on_piece,
                                                             std::function<void()> on_finished, InstallUpdate install);

 private:
  Updater() = default;
  UpdaterOptions opts_;
  std::shared_ptr<HttpClient> client_;
};

// The updater as the manifest configures it: the manifest's endpoint and
// public key (with their environment overrides), the running version and
// this copy's install kind.
Result<std::shared_ptr<Updater>> updater_from_manifest();

}  // namespace quill
