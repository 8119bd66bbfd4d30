#include "runtime.h"

#include "logging.h"

namespace quill {

Result<std::unique_ptr<Runtime>> Runtime::build(int workers, int blocking_threads) {
  std::unique_ptr<Runtime> rt(new Runtime(blocking_threads));
  try {
    for (int i = 0; i < workers; ++i) {
      rt->workers_.emplace_back([io = &rt->io_] {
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

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  blocking_.join();
}

}  // namespace quill
