// Between the pages and the program: the page API script each window gets,
// the messages its pages post (answered on the event-loop thread), and the
// events the program sends to the pages.
#pragma once

#include <webkit2/webkit2.h>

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
  // `view_of` finds a window's web view by label (nullptr when it is gone).
  using ViewOf = std::function<WebKitWebView*(std::string_view label)>;

  GtkEventDelivery(const GtkMainThread& loop, std::weak_ptr<AppHandle> app, InvokeHandler handler,
                   Bridge::Authorize authorize, ViewOf view_of);

  // The script injected at the start of every page of window `label`.
  std::string page_script(std::string_view label) const;

  // Events to every window, or to one; callable from any thread.
  void emit(std::string_view event, const nlohmann::json& payload);
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);

  // A message a page of window `label` posted; answered through `reply`.
  void on_page_message(std::string_view label, WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply);

  // Window life, event-loop thread only.
  void window_added(std::string_view label);
  void window_removed(std::string_view label);
  void page_committed(std::string_view label);
  void focus_changed(std::string_view label, bool focused);

 private:
  void deliver(const EventHub::Delivery& d);

  const GtkMainThread& loop_;
  std::weak_ptr<AppHandle> app_;
  ViewOf view_of_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace quill
