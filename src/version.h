#pragma once

namespace quill {
// The application version, as the manifest declares it (the same text as
// `manifest::kVersionText`); defined in version.cpp from the build's version.
extern const char* const kAppVersion;
}  // namespace quill
