// Assembly of the manifest, on a thread of its own with an 8 MiB stack.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <limits>
#include <exception>
#include <string>

#include "logging.h"
#include "manifest/manifest.h"

namespace quill::manifest {

namespace {

// Produces one finished manifest or ends the process. build_manifest_or_exit starts a thread whose
// body fills an optional slot in the caller's frame with a value or an error. The join comes
// before the slot is read, so the slot needs no lock. Within the build, the first failing step
// returns its error with added context. The two lookup methods only read the finished record.
constexpr std::string_view kTarget = "quill_talk";

Settings build_settings() {
  Settings s;
  s.identity = {std::string(kProductName), std::string(kVersionText), std::string(kIdentifier)};
  s.build.frontend_dist = "../dist";
  s.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.ico", "icons/icon.icns"};
  s.app.windows = window_declarations();
  s.app.security = SecuritySettings{};
  s.updater = updater_settings_from_env([](const std::string& msg) { QUILL_LOG_WARN(kTarget, "{}", msg); });
  return s;
}

[[noreturn]] void exit_101(const std::string& line) {
  std::string one_line = line;
  // An error chain or exception text may hold line breaks; turning them into spaces keeps the
  // report to one line.
  for (char& c : one_line)
    if (c == '\n' || c == '\r') c = ' ';
  log::flush_for_exit();
  std::fprintf(stderr, "%s\n", one_line.c_str());
  std::fflush(stderr);
  // _Exit runs no static destructors or atexit handlers, so the log and standard error have to be
  // flushed before it.
  std::_Exit(101);
}

}  // namespace

Result<AppManifest> build_app_context(AssetTable assets, const ManifestInputs& inputs) {
  AppManifest m;
  m.settings = build_settings();
  // Replaces the built-in text set by build_settings, so the identity and the parsed package
  // version come from the same input.
  m.settings.identity.version = std::string(inputs.version_text);

  auto version = parse_semver(inputs.version_text);
  if (!version) return fail(std::move(version.error()).context("parse package version"));
  m.package = PackageRecord{std::string(kProductName), std::move(*version), std::string(kAuthors),
                            std::string(kDescription), std::string(kPackageName)};

  m.authority.catalog = build_permission_catalog();
  // Needs the filled catalogue, since references are expanded against it. The grants hold their
  // own keys and patterns, no pointers into the catalogue, so the manifest can be moved later.
  auto grants = resolve_capability(m.authority.catalog, overlay_panel_capability());
  if (!grants) return fail(std::move(grants.error()).context("resolve command grants"));
  m.authority.grants = std::move(*grants);

  m.default_window_icon = default_window_icon();
  m.assets = std::move(assets);
  return m;
}

void run_app_context_builder(std::optional<Result<AppManifest>>& slot, AssetTable assets,
                             const ManifestInputs& inputs) {
  // Catching here keeps the exception's text in the slot; the catch in the thread function keeps
  // only a flag.
  try {
    slot.emplace(build_app_context(std::move(assets), inputs));
  } catch (const std::exception& e) {
    slot.emplace(fail(e.what()));
  } catch (...) {
    slot.emplace(fail("unknown exception"));
  }
}

// The pointer refers into this manifest's own list and is void once the manifest or that list
// changes.
const WindowDeclaration* AppManifest::window(std::string_view label) const {
  for (const auto& w : settings.app.windows)
    if (w.label == label) return &w;
  return nullptr;
}

Status AppManifest::check_plugin_command(std::string_view window_label, std::string_view key, Origin origin,
                                         std::string_view webview_label) const {
  return check_command(authority.grants, Caller{window_label, webview_label, origin}, key);
}

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  // Lives in this frame and reaches the thread by pointer; the join keeps it valid until the
  // thread has finished.
  struct Job {
    const std::function<void()>* body;
    bool threw = false;
  } job{&body};
#ifdef _WIN32
  // The Windows thread start takes the size as an unsigned int: a larger one
  // would be cut down silently, and the thread would start with less.
  if (stack_bytes > std::numeric_limits<unsigned>::max()) return fail(std::strerror(EINVAL));
#endif
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(std::strerror(rc));
  // A refused size, for example 1 byte, leaves rc nonzero: creation is skipped, the attributes are
  // still destroyed, and the error text is returned.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          auto* j = static_cast<Job*>(arg);
          try {
            (*j->body)();
          } catch (...) {
            // An exception leaving a thread's start function would terminate the process, so it is
            // recorded and reported after the join.
            j->threw = true;
          }
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(std::strerror(rc));
  pthread_join(thread, nullptr);
  if (job.threw) return fail("the thread's work ended with an exception");
  return {};
}

AppManifest build_manifest_or_exit(AssetTable assets, const ManifestInputs& inputs) {
  std::optional<Result<AppManifest>> slot;
  // Capturing by reference relies on the join inside this call. The table is moved out, so the
  // body may run only once.
  auto started = run_on_thread_with_stack(inputs.stack_bytes,
                                          [&] { run_app_context_builder(slot, std::move(assets), inputs); });
  if (!started) exit_101(fmt::format("unable to create thread with 8MiB stack: {}", started.error()));
  if (!slot || !*slot) {
    std::string why = slot ? slot->error().chain() : "the builder produced nothing";
    exit_101(fmt::format("building the application context failed: {}", why));
  }
  return std::move(**slot);
}

}  // namespace quill::manifest
