// Log records of the libraries we use (GLib, GTK, WebKitGTK, ...) go through
// the process logger like our own, under targets of their own, so that the
// filter decides about them and they land in debug.log rather than on
// standard error.
#pragma once

#include <string>
#include <string_view>

#include "logging.h"
#include "platform/library_log.h"

namespace quill {

// The target of a library's log domain: lower case, each "-" a "::"
// ("GLib-GIO" -> "glib::gio", "Gtk" -> "gtk", "WebKit" -> "webkit"); a record
// without a domain is "glib".
std::string library_log_target(std::string_view domain);


}  // namespace quill
