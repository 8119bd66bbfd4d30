// The version text, defined where the program is linked: the project's
// version for the program and every test executable (the quill_version
// library), another text for a test build of a later version.
#include "version.h"

#include "manifest/manifest.h"

#ifndef QUILL_VERSION_TEXT
#error "QUILL_VERSION_TEXT must be defined by the build"
#endif

namespace quill {
extern const char* const kAppVersion = QUILL_VERSION_TEXT;
}  // namespace quill

namespace quill::manifest {
extern const std::string_view kVersionText = QUILL_VERSION_TEXT;
}  // namespace quill::manifest
