// The manifest as the desktop shell consumes it.
#pragma once

#include <memory>

#include "manifest/manifest.h"
#include "platform/shell.h"

namespace quill {

// The window specs, asset provider, access check and window icon of `m`.
ShellManifest shell_manifest(std::shared_ptr<const manifest::AppManifest> m);
WindowSpec window_spec(const manifest::WindowDeclaration& d);

}  // namespace quill
