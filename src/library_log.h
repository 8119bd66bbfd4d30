// Log records of the libraries we use (GLib, GTK, WebKitGTK, ...) go through
// the process logger like our own, under targets of their own, so that the
// filter decides about them and they land in debug.log rather than on
// standard error.
#pragma once

#include <string>
#include <string_view>

#include "logging.h"

namespace quill {

// The target of a library's log domain: lower case, each "-" a "::"
// ("GLib-GIO" -> "glib::gio", "Gtk" -> "gtk", "WebKit" -> "webkit"); a record
// without a domain is "glib".
std::string library_log_target(std::string_view domain);

// Writes one library record when the filter lets it through.
void log_library_record(std::string_view domain, log::Level level, std::string_view message);

namespace platform {
// Routes the desktop libraries' log output into log_library_record (on
// Linux: GLib's log writer, which GTK and WebKitGTK use). Call once, after
// the process logger is installed.
void route_library_logs();
}  // namespace platform

}  // namespace quill
