#include "runtime.h"

#include <cstdio>
#include <cstdlib>

#include "logging.h"
#include "platform/shell.h"

namespace quill {

std::shared_mutex& detail::post_gate() {
  static std::shared_mutex gate;
  return gate;
}

Result<std::unique_ptr<Runtime>> Runtime::build(int workers, int blocking_threads) {
  std::unique_ptr<Runtime> rt(new Runtime(blocking_threads));
  try {
    for (int i = 0; i < workers; ++i) {
      rt->core_->workers.emplace_back([io = &rt->core_->io] {
        for (;;) {
          try {
            io->run();
            return;
          } catch (const std::exception& e) {
            QUILL_LOG_ERROR("quill_talk", "task failed: {}", e.what());
          } catch (...) {
            QUILL_LOG_ERROR("quill_talk", "task failed");
          }
        }
      });
    }
  } catch (const std::exception& e) {
    return fail(fmt::format("build runtime: {}", e.what()));
  }
  return rt;
}

bool Runtime::Core::runs_this_thread() {
  if (blocking.get_executor().running_in_this_thread()) return true;
  auto me = std::this_thread::get_id();
  for (const auto& t : workers)
    if (t.get_id() == me) return true;
  return false;
}

void Runtime::Core::join_all() {
  for (auto& t : workers)
    if (t.joinable()) t.join();
  blocking.join();
}

Runtime::~Runtime() {
  core_->guard.reset();
  core_->io.stop();
  if (!core_->runs_this_thread()) {
    core_->join_all();
    return;
  }
  // This thread is one of the core's own and returns into it after this
  // destructor: the core must outlive it, and only another thread can join it.
  Core* core = core_.release();
  try {
    std::thread([core] {
      core->join_all();
      delete core;
    }).detach();
  } catch (const std::exception& e) {
    // No thread for the clean-up: the stopped threads end on their own and
    // the core is left allocated rather than freed under them.
    QUILL_LOG_ERROR("quill_talk", "runtime clean-up left to process exit: {}", e.what());
  }
}

Runtime& ShellRuntime::get() {
  std::call_once(once_, [this] {
    auto rt = Runtime::build(2);
    if (!rt) {
      std::fprintf(stderr, "failed to build the shell's asynchronous runtime\n");
      std::_Exit(101);
    }
    runtime_ = std::move(*rt);
  });
  return *runtime_;
}

}  // namespace quill
