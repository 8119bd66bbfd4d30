// Process start-up: log, settings, shared records, then the desktop shell.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app_state.h"
#include "asr/asr.h"
#include "auth.h"
#include "config.h"
#include "engine.h"
#include "hook.h"
#include "logging.h"
#include "manifest/manifest.h"
#include "os_info.h"
#include "polish.h"
#include "version.h"

namespace {

constexpr std::string_view kTarget = "quill_talk";

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::_Exit(101);
}

// Steps 1-5: the log folder, debug.log, the writer thread and the filter.
void init_logging() {
  namespace fs = std::filesystem;
  fs::path dir = qt::app_data_dir().value_or(fs::path("."));
  std::error_code ec;
  bool existed = fs::is_directory(dir, ec);
  fs::create_directories(dir, ec);
  if (!ec && !existed) ::chmod(dir.c_str(), 0700);
  auto sink = qt::log::open_file_sink((dir / "debug.log").string());
  if (!sink) fatal("initializing rolling file appender failed");
  auto logger = std::make_unique<qt::log::Logger>(*sink, qt::log::filter_from_env(std::getenv("QUILL_TALK_LOG")));
  if (!logger->start()) fatal("unable to start the log writer thread");
  if (!qt::log::install(std::move(logger))) fatal("a global default trace dispatcher has already been set");
}

qt::Result<int> run(int argc, char** argv) {
  using namespace qt;
  init_logging();
  QT_LOG_INFO(kTarget, "boot app=v{} os={}", kAppVersion, os_description());

  auto cfg = load_config();
  if (!cfg) return fail(cfg.error());
  QT_LOG_INFO(kTarget, "config loaded; asr_engine = {}, polish_model = {}, auto_enter = {}, ptt_key = {}",
              cfg->asr_engine, cfg->polish_model, cfg->auto_enter, cfg->ptt_key);

  AUTO_ENTER.store(cfg->auto_enter);
  parse_ptt_key(cfg->ptt_key);

  auto autostart = std::make_shared<AutostartFlag>();
  autostart->value = launched_from_autostart(argc, argv);
  QT_LOG_INFO(kTarget, "launched_from_autostart = {}", autostart->value.load());

  auto pending_update = std::make_shared<PendingUpdate>();

  auto account_http = HttpClient::build({std::chrono::milliseconds(10000), std::chrono::seconds(60)});
  if (!account_http) return fail(std::move(account_http.error()).context("build account HTTP client"));
  auto auth = std::make_shared<AuthClient>(service_base_url(), *account_http, load_session_file(auth_path()));

  auto asr = make_recogniser(*cfg, auth);
  if (!asr) return fail(asr.error());

  auto polisher = Polisher::build(cfg->polish_model);
  if (!polisher) return fail(polisher.error());

  auto runtime = Runtime::build(2);
  if (!runtime) fatal("failed to build the engine runtime");
  auto engine = std::make_shared<Engine>(std::move(*runtime), *cfg, *asr, *polisher);
  set_auth_client(auth);

  try {
    std::thread([] {
      try {
        polish_sync_thread();
      } catch (...) {
      }
    }).detach();
  } catch (const std::exception&) {
    fatal("failed to spawn the term synchronisation thread");
  }

  // The application manifest, built on a thread of its own with an 8 MiB stack;
  // a failure there ends the process with exit code 101.
  manifest::AppManifest app_manifest = manifest::build_manifest_or_exit(manifest::embedded_asset_table());
  (void)app_manifest;

  QT_LOG_INFO(kTarget, "desktop shell not available in this build; exiting");
  std::fprintf(stderr, "quill-talk: start-up finished, but this build has no desktop shell yet; exiting.\n");
  log::flush_for_exit();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  auto r = run(argc, argv);
  if (!r) {
    qt::log::flush_for_exit();
    std::fprintf(stderr, "Error: %s\n", r.error().chain().c_str());
    return 1;
  }
  return *r;
}
