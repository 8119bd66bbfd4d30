// Process start-up: log, settings, shared records, then the desktop shell.
#include "startup.h"


#include <fmt/ranges.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app_state.h"
#include "asr/asr.h"
#include "auth.h"
#include "commands.h"
#include "config.h"
#include "engine.h"
#include "hook.h"
#include "http.h"
#include "library_log.h"
#include "logging.h"
#include "manifest/manifest.h"
#include "os_info.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/process_env.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "polish.h"
#include "setup.h"
#include "shell_manifest.h"
#include "term_sync.h"
#include "tray.h"
#include "update_commands.h"
#include "update_install.h"
#include "user_folder.h"
#include "version.h"
#include "window_events.h"
#include "unicode.h"

namespace {

constexpr std::string_view kTarget = "quill_talk";

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::_Exit(101);
}

// The log folder, debug.log, the writer thread and the filter.
void init_logging() {
  namespace fs = std::filesystem;
  fs::path dir = quill::app_data_dir().value_or(fs::path("."));
  // A folder that cannot be made shows up as the failure to open the log.
  (void)quill::platform::create_private_dir(dir);
  auto sink = quill::log::open_file_sink(dir / "debug.log");
  if (!sink) fatal("initializing rolling file appender failed");
  auto logger = std::make_unique<quill::log::Logger>(*sink, quill::log::filter_from_env(std::getenv("QUILL_TALK_LOG")));
  if (!logger->start()) fatal("unable to start the log writer thread");
  if (!quill::log::install(std::move(logger))) fatal("a global default trace dispatcher has already been set");
  quill::platform::route_library_logs();
}

// The folder of the single-instance lock and socket: the runtime folder, else
// the per-user folder (never a folder other users share).
std::filesystem::path instance_dir() {
  if (auto dir = quill::platform::user_runtime_dir()) return *dir;
  return quill::app_data_dir().value_or(std::filesystem::path("."));
}

// The program's own path, for the start-with-system entry: through the
// per-user copy's `current` link when it is one, so that the entry starts
// whichever version an update installed.
std::filesystem::path executable_path(const char* argv0) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return quill::stable_program_path(p);
  return std::filesystem::absolute(argv0 ? argv0 : "quill-talk", ec);
}

quill::Result<int> run(int argc, char** argv, const quill::StartupOptions& options) {
  using namespace quill;
  init_logging();
  QUILL_LOG_INFO(kTarget, "boot app=v{} os={}", kAppVersion, os_description());
  if (auto changed = tidy_user_folder(); !changed.empty())
    QUILL_LOG_INFO(kTarget, "tightened permissions: {}", fmt::join(changed, ", "));

  auto cfg = load_config();
  if (!cfg) return fail(cfg.error());
  QUILL_LOG_INFO(kTarget, "config loaded; asr_engine = {}, polish_model = {}, auto_enter = {}, ptt_key = {}",
              cfg->asr_engine, cfg->polish_model, cfg->auto_enter, cfg->ptt_key);

  // The process-wide records; the term sets are loaded on their first use.
  auto state = std::make_shared<AppState>([] { return user_terms_path(); });
  state->tray_images = TrayImages{manifest::TRAY_ICON_IDLE, manifest::TRAY_FRAMES};
  state->AUTO_ENTER.store(cfg->auto_enter);
  parse_ptt_key(state->ptt, cfg->ptt_key);

  auto autostart = std::make_shared<AutostartFlag>();
  autostart->value = launched_from_autostart(argc, argv);
  QUILL_LOG_INFO(kTarget, "launched_from_autostart = {}", autostart->value.load());

  auto pending_update = std::make_shared<PendingUpdate>();

  auto built_auth = build_auth_client();
  if (!built_auth) return fail(built_auth.error());
  auto auth = *built_auth;

  auto asr = make_recogniser(*cfg, auth);
  if (!asr) return fail(asr.error());

  PolishDeps polish_deps;
  polish_deps.state = state;
  auto polisher = Polisher::build(cfg->polish_model, std::move(polish_deps));
  if (!polisher) return fail(polisher.error());

  auto runtime = Runtime::build(2);
  if (!runtime) fatal("failed to build the engine runtime");
  auto engine = std::make_shared<Engine>(std::move(*runtime), *cfg, *asr, *polisher, state);
  state->AUTH_CLIENT.set(auth);

  // Single instance, claimed before the term synchronisation so that a second
  // launch never races the running instance's writes; it hands over its
  // arguments and working folder once its manifest is built.
  Handover mine;
  for (int i = 0; i < argc; ++i) mine.args.emplace_back(argv[i] ? argv[i] : "");
  std::error_code ec;
  mine.cwd = unicode::path_text(std::filesystem::current_path(ec));
  SingleInstanceOptions instance_opt;
  instance_opt.dir = instance_dir();
  instance_opt.app_id = std::string(manifest::kIdentifier);
  auto claim = claim_single_instance(instance_opt, mine);
  if (!claim) return fail(std::move(claim.error()).context("single instance"));
  bool handed_over = std::holds_alternative<HandedOver>(*claim);

  if (!handed_over) {
    try {
      // Detached: nothing ever waits for it, quitting included.
      TermSyncContext term_sync = options.term_sync;
      term_sync.state = state;
      std::thread([sync = std::move(term_sync)] {
        try {
          polish_sync_thread(sync);
        } catch (...) {
        }
      }).detach();
      QUILL_LOG_DEBUG(kTarget, "term sync thread started");
    } catch (const std::exception&) {
      fatal("failed to spawn the term synchronisation thread");
    }
  }

  // The shell's extensions, shared state and handlers.
  ShellBuilder builder;
  if (!handed_over) builder.single_instance = std::move(std::get<std::unique_ptr<InstanceLock>>(*claim));
  builder.on_second_instance = handle_second_instance;
  builder.autostart_args = std::vector<std::string>{"--autostart"};
  builder.manage(state).manage(autostart).manage(pending_update).manage(engine).manage(auth);
  builder.invoke_handler = dispatch_command;
  builder.extra_ca_file = service_ca_file();
  auto update_env = std::make_shared<UpdateEnv>(default_update_env());
  builder.manage(update_env);
  builder.setup = [state, pending_update, engine, update_env](std::shared_ptr<AppHandle> app) {
    return setup_app(
        state, pending_update, engine, std::move(app), {},
        [update_env](std::shared_ptr<AppHandle> a, std::shared_ptr<PendingUpdate> p) {
          return check_for_update(std::move(a), std::move(p), *update_env);
        },
        start_dictation);
  };
  builder.on_window_event =
      window_event_handler([](const UiContext& ui, std::optional<CaretAnchor> anchor) { show_overlay(ui, anchor); });

  // The application manifest, built on a thread of its own with an 8 MiB stack;
  // a failure there ends the process with exit code 101.
  auto app_manifest = std::make_shared<const manifest::AppManifest>(
      manifest::build_manifest_or_exit(manifest::embedded_asset_table()));

  // A second launch has handed over and ends here.
  if (handed_over) {
    log::flush_for_exit();
    std::_Exit(0);
  }
  auto for_shell = shell_manifest(app_manifest);
  if (options.adjust_shell_manifest) options.adjust_shell_manifest(for_shell);
  auto shell = build_shell(std::move(builder), std::move(for_shell), executable_path(argv[0]));
  if (!shell) return fail(std::move(shell.error()).context("build the desktop shell"));

  // The event loop; the process ends with the exit request's code.
  int code = (*shell)->run();
  log::flush_for_exit();
  std::_Exit(code);
}

}  // namespace

namespace quill {

void run_program(int argc, char** argv, const StartupOptions& options) {
  // Before the first thread (the log writer) starts.
  platform::prepare_process_environment();
  auto r = run(argc, argv, options);
  // A failed start ends like a quit: without the libraries' exit handlers.
  // The start-up term synchronisation may be in the middle of a transfer on
  // its own thread, and OpenSSL's clean-up would free what that transfer is
  // using.
  log::flush_for_exit();
  if (!r) std::fprintf(stderr, "Error: %s\n", r.error().chain().c_str());
  std::fflush(stderr);
  std::_Exit(r ? *r : 1);
}

}  // namespace quill
