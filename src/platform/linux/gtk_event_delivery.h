// Between the pages and the program: the page API script each window gets,
// the messages its pages post (answered on the event-loop thread), and the
// events the program sends to the pages.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge.h"
#include "platform/linux/gtk_main_thread.h"
#include "platform/shell.h"

namespace quill {

class GtkEventDelivery {
 public:
  // `run_script` runs a script in the page of a window by label (nothing when
  // the window is gone); event-loop thread.
  using RunScript = std::function<void(std::string_view label, const std::string& js)>;

  GtkEventDelivery(const GtkMainThread& loop, std::weak_ptr<AppHandle> app, InvokeHandler handler,
                   Bridge::Authorize authorize, RunScript run_script);

  // The script injected at the start of every page of window `label`.
  std::string page_script(std::string_view label) const;

  // Events to every window, or to one; callable from any thread.
  void emit(std::string_view event, const nlohmann::json& payload);
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);

  // A message a page of window `label`, showing `uri`, posted; `answer`
  // hands the reply to the page (callable from any thread).
  void on_page_message(std::string_view label, std::string_view uri, std::string_view text,
                       std::function<void(std::string)> answer);

  // Window life, event-loop thread only.
  void window_added(std::string_view label);
  void window_removed(std::string_view label);
  void page_committed(std::string_view label);
  void focus_changed(std::string_view label, bool focused);

 private:
  void deliver(const EventHub::Delivery& d);

  const GtkMainThread& loop_;
  std::weak_ptr<AppHandle> app_;
  RunScript run_script_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace quill
