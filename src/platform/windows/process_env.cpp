#include "platform/process_env.h"

namespace quill::platform {

// Nothing to set: the Windows shell maps no GL driver of its own.
void prepare_process_environment() {}

}  // namespace quill::platform
