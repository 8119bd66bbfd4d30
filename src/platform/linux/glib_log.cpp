// GLib's structured log writer, replaced by one that hands every record to
// the process logger. GTK, GDK, GIO and WebKitGTK log through GLib.
#include <glib.h>

#include "logging.h"
#include "platform/library_log.h"

namespace quill::platform {
namespace {

log::Level level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
  std::string_view domain, message;
  for (gsize i = 0; i < n; ++i) {
    std::string_view key = fields[i].key;
    if (fields[i].length != -1) continue;  // only text fields are of use here
    const char* value = static_cast<const char*>(fields[i].value);
    if (!value) continue;
    if (key == "GLIB_DOMAIN")
      domain = value;
    else if (key == "MESSAGE")
      message = value;
  }
  log_library_record(domain, level_of(flags), message);
  // A fatal record ends the process right after this: let its line be written.
  if (flags & G_LOG_FLAG_FATAL) log::flush_for_exit();
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_library_logs() { g_log_set_writer_func(write_record, nullptr, nullptr); }

}  // namespace quill::platform
