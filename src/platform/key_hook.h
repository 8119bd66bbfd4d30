// The global trigger hook of the desktop: a back end watches every key and
// button event, asks keyboard_hook_proc / mouse_hook_proc (hook.h) and lets
// the event pass or swallows it.
#pragma once

#include <cstdint>

namespace quill::platform {

// Serves the hook on the calling thread; returns only when it cannot be
// installed (the reason has been logged).
void run_ptt_hook();

// The trigger changed: running hooks pick it up (re-grab) at once. Any thread.
void notify_trigger_changed();

// Counts trigger changes; a hook that has applied change n reports n.
uint64_t trigger_epoch();

}  // namespace quill::platform
