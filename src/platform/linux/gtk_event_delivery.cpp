#include "platform/linux/gtk_event_delivery.h"

#include "page_api.h"

namespace quill {

GtkEventDelivery::GtkEventDelivery(const GtkMainThread& loop, std::weak_ptr<AppHandle> app, InvokeHandler handler,
                                   Bridge::Authorize authorize, ViewOf view_of)
    : loop_(loop), app_(std::move(app)), view_of_(std::move(view_of)) {
  bridge_ = std::make_unique<Bridge>(std::move(handler), std::move(authorize), random_token(),
                                     [this](const EventHub::Delivery& d) { deliver(d); });
}

std::string GtkEventDelivery::page_script(std::string_view label) const {
  return page_api_script(label, bridge_->token());
}

void GtkEventDelivery::emit(std::string_view event, const nlohmann::json& payload) {
  // The queued call keeps the shell, and so this unit, alive.
  loop_.post([this, app = app_.lock(), e = std::string(event), payload] { bridge_->emit(e, payload); });
}

void GtkEventDelivery::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  loop_.post([this, app = app_.lock(), l = std::string(label), e = std::string(event), payload] {
    bridge_->emit(e, payload, l);
  });
}

void GtkEventDelivery::deliver(const EventHub::Delivery& d) {
  WebKitWebView* view = view_of_(d.label);
  if (!view) return;
  std::string js = deliver_script(d.event, d.payload);
  webkit_web_view_evaluate_javascript(view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkEventDelivery::on_page_message(std::string_view label, WebKitWebView* view, JSCValue* value,
                                       WebKitScriptMessageReply* reply) {
  auto app = app_.lock();
  if (!app) return;
  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  const char* uri = webkit_web_view_get_uri(view);
  JSCContext* ctx = jsc_value_get_context(value);
  g_object_ref(ctx);
  webkit_script_message_reply_ref(reply);
  // The answer may come from any thread; it is handed to the page on the
  // event-loop thread, and dropped with the shell.
  auto r = std::make_shared<Reply>([weak = app_, loop = &loop_, reply, ctx](std::string envelope) {
    auto answer = [reply, ctx, envelope] {
      JSCValue* v = jsc_value_new_string(ctx, envelope.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    };
    if (auto alive = weak.lock()) loop->post(answer);
  });
  bridge_->on_message(app, label, uri ? uri : "", text, std::move(r));
}

void GtkEventDelivery::window_added(std::string_view label) { bridge_->events().add_window(label); }
void GtkEventDelivery::window_removed(std::string_view label) { bridge_->events().remove_window(label); }
void GtkEventDelivery::page_committed(std::string_view label) { bridge_->events().page_reset(label); }
void GtkEventDelivery::focus_changed(std::string_view label, bool focused) {
  bridge_->emit(kFocusEvent, focused, label);
}

}  // namespace quill
